#!/usr/bin/env bash
# sign-trust-list.sh IN OUT CERT KEY: signs a trust list text. The signature block is a PKCS #7 signed-data
# message (no signed attributes, the signer certificate included) that carries exactly the bytes before it,
# written as base64 in "// SIG //" comment lines at the end of the file.
set -euo pipefail
in=${1:?list text}
out=${2:?signed list}
cert=${3:?signer certificate}
key=${4:?signer key}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$in" "$tmp/content"
# The block must start on a line of its own.
if [ -s "$tmp/content" ] && [ "$(tail -c1 "$tmp/content" | od -An -tx1 | tr -d ' ')" != "0a" ]; then
    printf '\r\n' >> "$tmp/content"
fi
openssl smime -sign -binary -noattr -nodetach -outform DER -md sha256 -signer "$cert" -inkey "$key" \
    -in "$tmp/content" -out "$tmp/sig.der"
{
    cat "$tmp/content"
    printf '// SIG // Begin signature block\r\n'
    base64 -w 64 "$tmp/sig.der" | sed 's|^|// SIG // |; s|$|\r|'
    printf '// SIG // End signature block\r\n'
} > "$out"
