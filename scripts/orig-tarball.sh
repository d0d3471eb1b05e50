#!/usr/bin/env bash
# Writes the upstream tarball of the Debian source package,
# DEST_DIR/flipenc_VERSION.orig.tar.xz (VERSION: project() in
# CMakeLists.txt), and prints its path:
#
#   scripts/orig-tarball.sh DEST_DIR
#
# It holds the tracked files (uncommitted changes to them included) less
# debian/, under flipenc-VERSION/, and is the same bit for bit wherever it is
# made from one tree: the files in byte order, every time the last commit's
# (SOURCE_DATE_EPOCH, unless set), owner and group root, modes from the
# executable bit alone, and single-threaded xz, whose output does not depend
# on the number of processors.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$FLIPENC_ROOT"

[ $# = 1 ] || die "usage: $0 DEST_DIR"
version=$(sed -n 's/^project(flipenc VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || die "no version in project() in CMakeLists.txt"
mkdir -p "$1"
orig=$(cd "$1" && pwd)/flipenc_$version.orig.tar.xz
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
git ls-files -z | grep -zv '^debian/' | LC_ALL=C sort -z |
  tar --no-recursion --format=gnu --mtime="@$SOURCE_DATE_EPOCH" \
    --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX \
    --transform="s,^,flipenc-$version/," --null -T - -cf - |
  xz -T1 -6 >"$orig.new"
mv "$orig.new" "$orig"
echo "$orig"
