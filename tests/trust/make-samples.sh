#!/usr/bin/env bash
# make-samples.sh SAMPLE_DLL OUT_DIR SIGN_CMD PKI_DIR SOURCE_DIR: the files the trust tests validate:
# one DLL signed in every way that matters, signed trust lists, and signed cabinets carrying lists.
set -euo pipefail
dll=$1 out=$2 sign=$3 pki=$4 src=$5
root=$(cd "$src/../.." && pwd)
rm -rf "$out"
mkdir -p "$out"
cp "$dll" "$out/unsigned.dll"
for s in signed other blocked wrongname; do
    cp "$dll" "$out/$s.dll"
    if [ "$s" = signed ]; then "$sign" "$out/$s.dll"; else "$sign" "$out/$s.dll" "$s"; fi
done
# One byte of the code changed after signing.
cp "$out/signed.dll" "$out/tampered.dll"
printf '\xcc' | dd of="$out/tampered.dll" bs=1 seek=1100 conv=notrunc status=none

rootsha=$(cat "$pki/root.sha1")
list() { # name version names...
    local name=$1 version=$2
    shift 2
    {
        printf '/*\r\n[VER]\r\n%s\r\n[ORG]\r\n' "$version"
        for n in "$@"; do printf '%s\r\n' "$n"; done
        printf '[SHA]\r\n%s\r\n*/\r\n' "$rootsha"
    } > "$out/$name.txt"
}
list v7 7 "Someone Else Test"
list v8 8 "Nobody Such Ltd"
list v9 9 "Orvane Test Signer" "Someone Else Test"
# Version 10 lists whose root or name section is present but empty: they must accept nothing.
printf '/*\r\n[VER]\r\n10\r\n[ORG]\r\nOrvane Test Signer\r\n[SHA]\r\n*/\r\n' > "$out/v10-emptysha.txt"
printf '/*\r\n[VER]\r\n10\r\n[ORG]\r\n[SHA]\r\n%s\r\n*/\r\n' "$rootsha" > "$out/v10-emptyorg.txt"
for v in v7 v8 v9 v10-emptysha v10-emptyorg; do
    "$root/scripts/sign-trust-list.sh" "$out/$v.txt" "$out/$v.js" "$pki/listsigner.crt" "$pki/listsigner.key"
done
"$root/scripts/sign-trust-list.sh" "$out/v9.txt" "$out/v9-foreign.js" "$pki/signer.crt" "$pki/signer.key"
sed 's/Nobody Such Ltd/Someone Else Test/' "$out/v8.js" > "$out/v8-tampered.js"

cab() { # name list-or-none
    local dir="$out/cab-$1"
    mkdir -p "$dir"
    if [ "$2" = none ]; then echo "no list here" > "$dir/readme.txt"; else cp "$out/$2" "$dir/trusted.js"; fi
    (cd "$dir" && gcab -c "$out/$1.cab" $(ls) >/dev/null)
    "$sign" "$out/$1.cab" wrongname
    rm -rf "$dir"
}
cab list9 v9.js
cab foreignlist v9-foreign.js
cab nolist none
