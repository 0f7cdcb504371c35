#!/usr/bin/env bash
# check-host-store.sh PKI_DIR: while the tests run (after the Wine prefix was made), the host does not trust
# the build's TLS test root: no copy in the host's CA folders or bundle, and the host's own TLS
# verification (OpenSSL with its default store) refuses the test server's certificate. The HTTPS tests of
# the same run reach that server through WinHTTP all the same: the prefix alone trusts the root.
set -uo pipefail
pki=${1:?folder of the test PKI}
root="$pki/tlsroot.crt"
failed=0
fail() { echo "FAILED: $*"; failed=1; }
pass() { echo "ok: $*"; }

# A line from the middle of the root's PEM body: any PEM copy of it (a file, the bundle) holds that line.
line=$(sed -n '/BEGIN CERTIFICATE/,/END CERTIFICATE/p' "$root" | sed -n '6p')
[ ${#line} -ge 60 ] || { echo "FAILED: no TLS test root in $pki"; exit 1; }
bundle=/etc/ssl/certs/ca-certificates.crt
found=$(grep -rlsF -- "$line" /usr/local/share/ca-certificates /usr/share/ca-certificates /etc/ssl/certs |
    grep -vx "$bundle" | tr '\n' ' ')
[ -z "$found" ] && pass "no copy of the TLS test root in the host's CA folders" ||
    fail "the host's CA folders hold the TLS test root: $found"
if [ -f "$bundle" ] && grep -qF -- "$line" "$bundle"; then
    fail "the host's CA bundle $bundle holds the TLS test root"
else
    pass "the host's CA bundle does not hold the TLS test root"
fi

out=$(openssl verify -purpose sslserver -verify_hostname localhost "$pki/localhost.crt" 2>&1)
if [ $? -ne 0 ] && grep -q "unable to get local issuer certificate" <<<"$out"; then
    pass "the host's own TLS verification refuses the test server's certificate"
else
    fail "the host's own TLS verification accepts the test server's certificate: $out"
fi
exit "$failed"
