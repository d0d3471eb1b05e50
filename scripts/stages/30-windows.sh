#!/usr/bin/env bash
# flipenc.exe cross-built with mingw-w64, warnings as errors, into
# build/windows/flipenc.exe; then its unit tests, resource and import checks
# and end-to-end runs under Wine.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$FLIPENC_ROOT"

need_build_packages windows
# Wine takes its ANSI code page from the locale: the tests run under C.UTF-8
# (code page 1252) and, for names in a double-byte code page, ja_JP.UTF-8
# (code page 932), which is made here when missing.
japanese_locale=ja_JP.UTF-8
has_japanese_locale() { locale -a 2>/dev/null | grep -qix 'ja_JP\.utf-\?8'; }
if ! has_japanese_locale; then
  [ "$(id -u)" = 0 ] || cannot_run "no locale $japanese_locale (as root: localedef -i ja_JP -f UTF-8 $japanese_locale)"
  localedef -i ja_JP -f UTF-8 "$japanese_locale" || die "localedef $japanese_locale failed"
fi
export LANG=C.UTF-8 LC_ALL=C.UTF-8

wine_prefix=$FLIPENC_ROOT/build/windows/wineprefix
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || die "no $wineserver (Debian package wine64)"
# Wine keeps a session alive after the tests; end it, whatever happened.
trap 'WINEPREFIX=$wine_prefix "$wineserver" -k 2>/dev/null || true' EXIT

cmake --preset windows >/dev/null
if [ -n "${FLIPENC_BUILD_ONLY:-}" ]; then
  # One target per toolchain proves the list: flipenc.exe with its icon
  # (configuring has found the test tools and GoogleTest's sources).
  cmake --build --preset windows -j "$(nproc)" --target flipenc
  end_if_build_only
fi
cmake --build --preset windows -j "$(nproc)"
check_test_labels build/windows
ctest --preset windows -j "$(nproc)"
