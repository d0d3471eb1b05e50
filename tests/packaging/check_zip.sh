#!/usr/bin/env bash
# Checks the Windows .zip that `cpack -G ZIP` made in BUILD_DIR: one folder
# holding flipenc.exe, README.txt and LICENSE.txt, an executable that imports
# only the DLLs of tests/windows/allowed_dlls.txt, has ASLR and DEP, and
# starts and ends under Wine.
#   check_zip.sh BUILD_DIR
set -euo pipefail

build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
fail() {
  printf 'check_zip: %s\n' "$*" >&2
  exit 1
}

zips=("$build_dir"/flipenc-*-win64.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || fail "expected one flipenc-*-win64.zip in $build_dir, found: ${zips[*]}"
zip=${zips[0]}
top=$(basename "$zip" .zip)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work/unpacked"

# Everything in one folder named after the package, so that unpacking it
# never scatters files.
(cd "$work/unpacked" && find . -type f | sort) >"$work/files"
printf './%s/LICENSE.txt\n./%s/README.txt\n./%s/flipenc.exe\n' "$top" "$top" "$top" |
  diff -u - "$work/files" ||
  fail "the zip holds other files than $top/flipenc.exe, $top/README.txt and $top/LICENSE.txt"
# The README with Windows line ends, which every Windows editor reads.
sed 's/$/\r/' "$source_dir/README.md" | cmp -s - "$work/unpacked/$top/README.txt" ||
  fail "README.txt is not the README with CR LF line ends"
cmp -s "$work/unpacked/$top/LICENSE.txt" "$source_dir/LICENSE" || fail "LICENSE.txt is not the licence"

exe=$work/unpacked/$top/flipenc.exe
[ "$(head -c2 "$exe")" = MZ ] || fail "flipenc.exe is not a Windows executable"

# A user unpacks the zip anywhere: every DLL the executable loads must come
# with Windows itself.
objdump=x86_64-w64-mingw32-objdump
command -v "$objdump" >/dev/null || fail "$objdump not found (Debian package binutils-mingw-w64-x86-64)"
sh "$source_dir/tests/windows/imports_test.sh" "$objdump" "$exe" >/dev/null ||
  fail "flipenc.exe imports DLLs that are not in tests/windows/allowed_dlls.txt"
sh "$source_dir/tests/windows/pe_flags_test.sh" "$objdump" "$exe" >/dev/null ||
  fail "flipenc.exe lacks ASLR or DEP, or records its link time"

# The packed (stripped) executable still runs: without a name it beeps and
# ends with status 0.
wine=${FLIPENC_WINE:-/usr/lib/wine/wine64}
if [ -x "$wine" ]; then
  prefix=$build_dir/wineprefix
  # The Wine session outlives the program; end it with the check.
  trap 'WINEPREFIX=$prefix "$(dirname "$wine")/wineserver" -k 2>/dev/null || true; rm -rf "$work"' EXIT
  status=0
  timeout 120 "$source_dir/cmake/wine-run.sh" "$prefix" "$exe" </dev/null \
    >"$work/stdout" 2>"$work/stderr" || status=$?
  [ "$status" = 0 ] || fail "flipenc.exe without a name ended with status $status under Wine"
  [ ! -s "$work/stdout" ] || fail "flipenc.exe printed: $(cat "$work/stdout")"
else
  echo "check_zip: no Wine, flipenc.exe not started"
fi

echo "check_zip: ${zip##*/} passed"
