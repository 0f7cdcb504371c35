#!/usr/bin/env bash
# make-test-pki.sh DIR: makes the test PKI once (kept when DIR/.done exists): the test root and the code
# signer that plays the maker, a second unrelated root with a signer of the same name, a signer whose
# serial the test policy blocks, one with a foreign name, the trust-list signer and a time-stamping authority;
# and (kept when DIR/.tls-done exists) a TLS test root with server certificates for "localhost" and, for
# the host-name check, "other.localhost".
set -euo pipefail
dir=${1:?folder of the test PKI}
mkdir -p "$dir"
cd "$dir"
make_tls() {
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 7300 -keyout tlsroot.key -out tlsroot.crt \
        -subj "/CN=Orvane Test TLS Root CA/O=Orvane Test" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -new -newkey rsa:2048 -nodes -keyout localhost.key -out localhost.csr -subj "/CN=localhost" 2>/dev/null
    printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
        "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost" > tls-ext.cnf
    openssl x509 -req -sha256 -days 3650 -in localhost.csr -CA tlsroot.crt -CAkey tlsroot.key \
        -set_serial 0x7E57C0DE01 -extfile tls-ext.cnf -out localhost.crt 2>/dev/null
    # A server certificate of the same root for another name: what a client asking for "localhost" must refuse.
    openssl req -new -newkey rsa:2048 -nodes -keyout otherhost.key -out otherhost.csr -subj "/CN=other.localhost" 2>/dev/null
    printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
        "extendedKeyUsage=serverAuth" "subjectAltName=DNS:other.localhost" > tls-ext.cnf
    openssl x509 -req -sha256 -days 3650 -in otherhost.csr -CA tlsroot.crt -CAkey tlsroot.key \
        -set_serial 0x7E57C0DE02 -extfile tls-ext.cnf -out otherhost.crt 2>/dev/null
    rm -f localhost.csr otherhost.csr tls-ext.cnf
    touch .tls-done
}
if [ -f .done ]; then
    [ -f .tls-done ] || make_tls
    exit 0
fi
rm -f ./*.crt ./*.key ./*.csr ./*.srl ./*.pem ./*.cnf
days=7300
cat > ext.cnf <<'CNF'
[root]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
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

root() { # name subject
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days $days -keyout "$1.key" -out "$1.crt" -subj "$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
leaf() { # name subject issuer serial extensions
    openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
    openssl x509 -req -sha256 -days $days -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -set_serial "$4" \
        -extfile ext.cnf -extensions "$5" -out "$1.crt" 2>/dev/null
    cat "$1.crt" "$3.crt" > "$1-chain.pem"
}
root root "/CN=Orvane Test Root CA/O=Orvane Test"
root otherroot "/CN=Unrelated Test Root CA/O=Unrelated Test"
leaf signer "/CN=Orvane Test Signer/O=Orvane Test" root 0x1A2B3C4D01 codesign
leaf other "/CN=Orvane Test Signer/O=Orvane Test" otherroot 0x1A2B3C4D02 codesign
leaf blocked "/CN=Orvane Test Signer/O=Orvane Test" root 0x0BADC0DE0BAD codesign
leaf wrongname "/CN=Someone Else Test/O=Someone Else" root 0x1A2B3C4D03 codesign
leaf listsigner "/CN=Orvane Test Trust List Signer/O=Orvane Test" root 0x1A2B3C4D04 codesign
leaf tsa "/CN=Orvane Test Time Stamping/O=Orvane Test" root 0x1A2B3C4D05 tsa

# Values the build passes to the code: SHA-1 thumbprints (hex, upper case) of the trusted root and of
# the trust-list signer.
thumb() { openssl x509 -in "$1.crt" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'; }
thumb root > root.sha1
thumb otherroot > otherroot.sha1
thumb listsigner > listsigner.sha1
rm -f ./*.csr ./*.srl
touch .done
make_tls
