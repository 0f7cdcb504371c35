#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again.
set -euo pipefail
. "$(dirname "$0")/as-root.sh"
PKGS=(
  g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  wine wine64 libwine-dev
  cmake ninja-build make python3
  rapidjson-dev googletest
  xvfb xdotool x11-apps imagemagick
  osslsigncode openssl ca-certificates
  python3-cryptography
  gcab
  dpkg-dev locales
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# the posix thread model is required (std::thread, std::mutex)
if command -v update-alternatives >/dev/null; then
  update-alternatives --set x86_64-w64-mingw32-g++ /usr/bin/x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || true
  update-alternatives --set x86_64-w64-mingw32-gcc /usr/bin/x86_64-w64-mingw32-gcc-posix >/dev/null 2>&1 || true
fi
# Wine takes the ANSI code page from the Unix locale: the tests pin en_US.UTF-8 (code page 1252)
if ! locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$'; then
  as_root "generating the en_US.UTF-8 locale"
  $SUDO sed -i 's/^# *\(en_US.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen || echo 'en_US.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
# OpenSSL's libcrypto for MinGW is not packaged: built from Debian's source once and cached outside
# the checkout (Skycall.dll links it).
[ -f "${OV_OPENSSL_CACHE:-/var/cache/ov-openssl-mingw64}/lib/libcrypto.a" ] ||
  echo "building OpenSSL's libcrypto for MinGW once (about 1.5 minutes) into ${OV_OPENSSL_CACHE:-/var/cache/ov-openssl-mingw64}"
"$(dirname "$0")/build-openssl-mingw.sh" >/dev/null
