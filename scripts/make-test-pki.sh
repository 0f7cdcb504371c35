#!/usr/bin/env bash
# make-test-pki.sh DIR: makes the build's test PKI in DIR, two sets, each kept while all of it is there:
# - code signing: the test root and the code signer that plays the maker, a second unrelated root with a
#   signer of the same name, a signer whose serial the test policy blocks, one with a foreign name, the
#   trust-list signer and a time-stamping authority;
# - TLS: a TLS test root that may vouch only for "localhost" (and names below it) and 127.0.0.1, with the
#   server certificates of the list below.
# Each set's certificates are issued at once and then its roots' private keys are deleted, so nothing more
# can ever be issued under a root that a test prefix or the host trusts. A set that lacks one of its files
# (a certificate added to a list, say) is made anew as a whole, with new roots.
set -euo pipefail
dir=${1:?folder of the test PKI}
mkdir -p "$dir"
cd "$dir"

# The TLS server certificates, one "<file name> <subjectAltName>" a line: <file name>.crt and .key.
# "otherhost" is a name inside the constraint that a client asking for "localhost" must refuse (the host-name
# check); "outside" names a host outside the root's constraint: a test checks that it is refused.
tls_certs=(
    "localhost DNS:localhost"
    "otherhost DNS:other.localhost"
    "outside DNS:orvane-test.example"
)
# The code-signing certificates: "<file name> <subject> <issuing root> <serial> <extensions section>".
sign_certs=(
    "signer|/CN=Orvane Test Signer/O=Orvane Test|root|0x1A2B3C4D01|codesign"
    "other|/CN=Orvane Test Signer/O=Orvane Test|otherroot|0x1A2B3C4D02|codesign"
    "blocked|/CN=Orvane Test Signer/O=Orvane Test|root|0x0BADC0DE0BAD|codesign"
    "wrongname|/CN=Someone Else Test/O=Someone Else|root|0x1A2B3C4D03|codesign"
    "listsigner|/CN=Orvane Test Trust List Signer/O=Orvane Test|root|0x1A2B3C4D04|codesign"
    "tsa|/CN=Orvane Test Time Stamping/O=Orvane Test|root|0x1A2B3C4D05|tsa"
)

root() { # name subject [extra -addext ...]
    local name=$1 subject=$2
    shift 2
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 7300 -keyout "$name.key" -out "$name.crt" \
        -subj "$subject" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" "$@" 2>/dev/null
}
leaf() { # name subject issuer serial extension-file section
    openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
    openssl x509 -req -sha256 -days 3650 -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -set_serial "$4" \
        -extfile "$5" -extensions "$6" -out "$1.crt" 2>/dev/null
    rm -f "$1.csr"
}

# --- code signing
sign_complete() {
    local entry name
    [ -f .done ] && [ -f root.crt ] && [ -f otherroot.crt ] && [ -f root.sha1 ] && [ -f listsigner.sha1 ] ||
        return 1
    for entry in "${sign_certs[@]}"; do
        IFS='|' read -r name _ <<<"$entry"
        [ -f "$name.crt" ] && [ -f "$name.key" ] && [ -f "$name-chain.pem" ] || return 1
    done
}
make_sign() {
    rm -f .done root.* otherroot.* listsigner.sha1 ext.cnf
    local entry name subject issuer serial section
    for entry in "${sign_certs[@]}"; do
        IFS='|' read -r name _ <<<"$entry"
        rm -f "$name.crt" "$name.key" "$name-chain.pem"
    done
    cat >ext.cnf <<'CNF'
[codesign]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[tsa]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
CNF
    root root "/CN=Orvane Test Root CA/O=Orvane Test"
    root otherroot "/CN=Unrelated Test Root CA/O=Unrelated Test"
    for entry in "${sign_certs[@]}"; do
        IFS='|' read -r name subject issuer serial section <<<"$entry"
        leaf "$name" "$subject" "$issuer" "$serial" ext.cnf "$section"
        cat "$name.crt" "$issuer.crt" >"$name-chain.pem"
    done
    # Values the build passes to the code: SHA-1 thumbprints (hex, upper case) of the trusted root and of
    # the trust-list signer.
    thumb() { openssl x509 -in "$1.crt" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'; }
    thumb root >root.sha1
    thumb otherroot >otherroot.sha1
    thumb listsigner >listsigner.sha1
    rm -f ext.cnf ./*.srl
    touch .done
}

# --- TLS
tls_complete() {
    local entry name
    [ -f .tls-done ] && [ -f tlsroot.crt ] || return 1
    # A root from before the name constraint is replaced.
    openssl x509 -in tlsroot.crt -noout -ext nameConstraints 2>/dev/null | grep -q 'DNS:localhost' || return 1
    for entry in "${tls_certs[@]}"; do
        read -r name _ <<<"$entry"
        [ -f "$name.crt" ] && [ -f "$name.key" ] || return 1
    done
}
make_tls() {
    rm -f .tls-done tlsroot.* tls-ext.cnf
    local entry name san serial=$((0x7E57C0DE01))
    for entry in "${tls_certs[@]}"; do
        read -r name _ <<<"$entry"
        rm -f "$name.crt" "$name.key"
    done
    root tlsroot "/CN=Orvane Test TLS Root CA/O=Orvane Test" \
        -addext "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255"
    for entry in "${tls_certs[@]}"; do
        read -r name san <<<"$entry"
        printf '%s\n' "[server]" "basicConstraints=critical,CA:FALSE" \
            "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" \
            "authorityKeyIdentifier=keyid" "subjectAltName=$san" >tls-ext.cnf
        leaf "$name" "/CN=${san#*:}" tlsroot "$(printf '0x%X' "$serial")" tls-ext.cnf server
        serial=$((serial + 1))
    done
    rm -f tls-ext.cnf ./*.srl
    touch .tls-done
}

sign_complete || make_sign
tls_complete || make_tls
# No root keeps its private key (also in a PKI made before the keys were deleted).
rm -f root.key otherroot.key tlsroot.key
