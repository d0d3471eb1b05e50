#!/usr/bin/env bash
# flipenc.exe cross-built with mingw-w64, warnings as errors, into
# build/windows/flipenc.exe; then its unit tests, resource and import checks
# and end-to-end runs under Wine.
#
# In CI (CI=true) and as root, missing tools are installed, and a stage that
# cannot run fails. Elsewhere, a user without the tools and without root gets
# the stage skipped, with the packages named.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$FLIPENC_ROOT"

packages=(cmake make python3 googletest g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64 icoutils librsvg2-bin tmux)
if [ "${CI:-}" != true ] && [ "$(id -u)" != 0 ]; then
  mapfile -t missing < <(missing_packages "${packages[@]}")
  if [ ${#missing[@]} -gt 0 ]; then
    say "SKIPPING the Windows build: missing ${missing[*]} (sudo apt-get install ${missing[*]})"
    exit 0
  fi
fi
need_packages "${packages[@]}"

wine_prefix=$FLIPENC_ROOT/build/windows/wineprefix
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || die "no $wineserver (Debian package wine64)"
# Wine keeps a session alive after the tests; end it, whatever happened.
trap 'WINEPREFIX=$wine_prefix "$wineserver" -k 2>/dev/null || true' EXIT

cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"
ctest --preset windows -j "$(nproc)"
