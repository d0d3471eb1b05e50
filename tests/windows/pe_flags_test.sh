#!/bin/sh
# Windows loads the executable at a random address anywhere in the 64-bit
# space and never runs its data: ASLR with high entropy and DEP, the
# DllCharacteristics bits of its PE header, with the relocations that ASLR
# needs kept. Its header carries no link time (0; strip, as cpack runs it,
# stamps SOURCE_DATE_EPOCH when that is set), so that two builds are equal.
# The zip check runs this on the packed executable too.
# Usage: pe_flags_test.sh OBJDUMP FLIPENC_EXE
set -eu
objdump=$1
exe=$2
headers=$("$objdump" -p "$exe")
field() { printf '%s\n' "$headers" | sed -n "s/^$1[[:space:]]*\([0-9a-fA-Fx]*\).*/\1/p"; }
dll=$(field DllCharacteristics)
characteristics=$(field Characteristics)
[ -n "$dll" ] && [ -n "$characteristics" ] || { echo "FAIL: no PE header in $exe" >&2; exit 1; }
status=0
for flag in 0x20:HIGH_ENTROPY_VA 0x40:DYNAMIC_BASE 0x100:NX_COMPAT; do
  if [ $((0x$dll & ${flag%%:*})) -eq 0 ]; then
    echo "FAIL: $exe lacks ${flag#*:} (DllCharacteristics 0x$dll)" >&2
    status=1
  fi
done
# IMAGE_FILE_RELOCS_STRIPPED: without relocations the loader cannot move it.
if [ $((characteristics & 0x1)) -ne 0 ]; then
  echo "FAIL: $exe has its relocations stripped (Characteristics $characteristics)" >&2
  status=1
fi
# The COFF header's TimeDateStamp: 4 bytes at 8 past the PE header, whose
# offset is the 4-byte word at 0x3c.
le32() { od -An -tu4 -j "$1" -N4 "$exe" | tr -d ' '; }
stamp=$(le32 $(($(le32 60) + 8)))
if [ "$stamp" != 0 ] && [ "$stamp" != "${SOURCE_DATE_EPOCH:-0}" ]; then
  echo "FAIL: $exe records its link time ($stamp)" >&2
  status=1
fi
echo "DllCharacteristics 0x$dll, Characteristics $characteristics, TimeDateStamp $stamp"
exit $status
