#!/usr/bin/env bash
# Builds OpenSSL's libcrypto for MinGW-w64 (static) from Debian's source package and caches it outside
# the checkout. Prints the install prefix (with include/ and lib/libcrypto.a). Safe to run again.
set -euo pipefail
cache=${OV_OPENSSL_CACHE:-/var/cache/ov-openssl-mingw64}
if [ -f "$cache/lib/libcrypto.a" ] && [ -f "$cache/include/openssl/evp.h" ]; then
    echo "$cache"
    exit 0
fi
. "$(dirname "$0")/as-root.sh"
as_root "building libcrypto into $cache"
# Source packages need a deb-src entry for the same suite as the installed packages.
if ! apt-get source --print-uris openssl >/dev/null 2>&1; then
    # Same archives and keyring as the binary packages, so the source matches the installed version.
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    $SUDO tee /etc/apt/sources.list.d/ov-deb-src.sources >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    if ! $SUDO apt-get update -qq; then
        $SUDO rm -f /etc/apt/sources.list.d/ov-deb-src.sources
        echo "cannot add the openssl source package" >&2
        exit 1
    fi
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Not every archive serves its sources: take the first version that downloads.
got=""
for v in $(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -rV); do
    if (cd "$work" && apt-get source -qq --download-only "openssl=$v" >/dev/null 2>&1); then
        got=$v
        break
    fi
    rm -f "$work"/openssl_*
done
[ -n "$got" ] || { echo "no openssl source package could be fetched" >&2; exit 1; }
(cd "$work" && dpkg-source -x openssl_*.dsc src >/dev/null)
cd "$work/src"
./Configure mingw64 no-shared no-tests no-module no-engine no-dso --cross-compile-prefix=x86_64-w64-mingw32- \
    --prefix="$cache" --libdir=lib >/dev/null
make -s -j"$(nproc)" build_libs >/dev/null 2>&1
$SUDO mkdir -p "$cache/lib" "$cache/include"
$SUDO cp libcrypto.a "$cache/lib/"
$SUDO cp -r include/openssl "$cache/include/"
echo "$cache"
