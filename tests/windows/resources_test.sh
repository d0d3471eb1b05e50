#!/bin/sh
# The executable carries exactly one resource group: the icon group ICON with
# one 32 x 32 icon in 32-bit colour. No version block, no manifest, nothing else.
# Usage: resources_test.sh FLIPENC_EXE
set -eu
exe=$1
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

listing=$(wrestool -l "$exe") || fail "wrestool cannot read $exe"
echo "$listing"
[ "$(echo "$listing" | wc -l)" -eq 2 ] || fail "expected two resources (group and icon)"
echo "$listing" | grep -q "^--type=14 --name='ICON' .*type=group_icon" || fail "no icon group named ICON"
echo "$listing" | grep -q "^--type=3 .*type=icon" || fail "no icon image"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
wrestool -x --type=14 --name=ICON -o "$scratch/group.ico" "$exe" || fail "cannot extract the ICON group"
icons=$(icotool -l "$scratch/group.ico") || fail "the ICON group is not an icon"
echo "$icons"
[ "$(echo "$icons" | wc -l)" -eq 1 ] || fail "expected one image in the ICON group"
echo "$icons" | grep -q -- "--width=32 --height=32 --bit-depth=32" || fail "the icon is not 32x32 in 32-bit colour"
