#!/bin/sh
# Linked statically: the executable needs no DLL but the system's own, so it
# runs alone on Windows 10 and 11.
# Usage: imports_test.sh OBJDUMP FLIPENC_EXE
set -eu
objdump=$1
exe=$2
dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "$dlls"
[ -n "$dlls" ] || { echo "FAIL: no imports found in $exe" >&2; exit 1; }
for dll in $dlls; do
  case $dll in
    kernel32.dll | user32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll) ;;
    *)
      echo "FAIL: $exe needs $dll, which Windows does not provide" >&2
      exit 1
      ;;
  esac
done
