#!/usr/bin/env bash
# check-test-pki.sh PKI_DIR: the build's test PKI holds no private key of a certificate authority, and the
# TLS test root's name constraint holds under the host's own TLS verification (OpenSSL): its certificate
# for "localhost" verifies, the one for a name outside the constraint, issued with it, is refused.
set -uo pipefail
pki=${1:?folder of the test PKI}
failed=0
fail() { echo "FAILED: $*"; failed=1; }
pass() { echo "ok: $*"; }

# Every key file belongs to a certificate beside it that is no CA.
for key in "$pki"/*.key; do
    [ -e "$key" ] || continue
    crt=${key%.key}.crt
    if [ ! -f "$crt" ]; then
        fail "$(basename "$key") has no certificate beside it"
    elif openssl x509 -in "$crt" -noout -ext basicConstraints 2>/dev/null | grep -q 'CA:TRUE'; then
        fail "the private key of the certificate authority $(basename "$crt") is kept in $pki"
    fi
done
for ca in root otherroot tlsroot; do
    [ -f "$pki/$ca.crt" ] || fail "$ca.crt is missing"
done
[ "$failed" = 1 ] || pass "no certificate authority's private key in $pki"

constraint=$(openssl x509 -in "$pki/tlsroot.crt" -noout -ext nameConstraints 2>/dev/null | tr -d ' \n')
[ "$constraint" = "X509v3NameConstraints:critical""Permitted:DNS:localhostIP:127.0.0.1/255.255.255.255" ] ||
    fail "the TLS root is not constrained to localhost and 127.0.0.1 (critical) but: ${constraint:-nothing}"

# name | certificate | expected: ok, or the verification error expected
cases=(
    "localhost|localhost.crt|ok"
    "orvane-test.example|outside.crt|permitted subtree violation"
)
for c in "${cases[@]}"; do
    IFS='|' read -r host cert expected <<<"$c"
    out=$(openssl verify -CAfile "$pki/tlsroot.crt" -purpose sslserver -verify_hostname "$host" \
        "$pki/$cert" 2>&1)
    code=$?
    if [ "$expected" = ok ]; then
        [ "$code" = 0 ] && pass "$cert verifies for $host" || fail "$cert does not verify for $host: $out"
    else
        if [ "$code" != 0 ] && grep -q "$expected" <<<"$out"; then
            pass "$cert is refused for $host: $expected"
        else
            fail "$cert for $host should be refused with \"$expected\", got ($code): $out"
        fi
    fi
done
exit "$failed"
