#!/bin/sh
# Linked statically: the executable imports only the DLLs named in
# allowed_dlls.txt beside this script, all part of Windows, so it runs alone
# on Windows 10 and 11. The zip check runs this on the packed executable too.
# Usage: imports_test.sh OBJDUMP FLIPENC_EXE
set -eu
objdump=$1
exe=$2
list=$(dirname "$0")/allowed_dlls.txt
allowed=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$list" | tr 'A-Z' 'a-z')
[ -n "$allowed" ] || { echo "FAIL: no DLL names in $list" >&2; exit 1; }
dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "$dlls"
[ -n "$dlls" ] || { echo "FAIL: no imports found in $exe" >&2; exit 1; }
status=0
for dll in $dlls; do
  if ! printf '%s\n' "$allowed" | grep -qxF "$dll"; then
    echo "FAIL: $exe needs $dll, which is not in $list" >&2
    status=1
  fi
done
exit $status
