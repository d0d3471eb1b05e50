#!/usr/bin/env bash
# Builds the Debian source and binary packages with dpkg-buildpackage, from a
# clean copy of the tracked files (uncommitted changes to them included) in
# OUT_DIR, where the results land too: dpkg-buildpackage writes beside the
# tree it builds, and the checkout stays as it was. The upstream tarball
# that the source package needs is made beside it from the same files
# (scripts/orig-tarball.sh).
#
#   scripts/build-deb.sh [-a ARCH] [-o OUT_DIR] [-- DPKG_BUILDPACKAGE_OPTION...]
#
# ARCH is the architecture to build for (default: this machine's); a foreign
# one is cross-built. OUT_DIR defaults to build/debian/ARCH. The build's
# whole output goes to OUT_DIR/build.log. Time stamps come from the last
# commit (SOURCE_DATE_EPOCH, unless set), so that two builds of one commit
# are equal bit for bit.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$FLIPENC_ROOT"

arch=$(dpkg --print-architecture)
out=
while getopts a:o: opt; do
  case $opt in
  a) arch=$OPTARG ;;
  o) out=$OPTARG ;;
  *) die "usage: $0 [-a ARCH] [-o OUT_DIR] [-- DPKG_BUILDPACKAGE_OPTION...]" ;;
  esac
done
shift $((OPTIND - 1))
out=${out:-build/debian/$arch}

upstream_version=$(dpkg-parsechangelog -S Version | sed 's/^[0-9]*://; s/-[^-]*$//')
tree=$out/flipenc-$upstream_version
rm -rf "$out"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
orig=$(bash scripts/orig-tarball.sh "$out")
[ "${orig##*/}" = "flipenc_$upstream_version.orig.tar.xz" ] ||
  die "the upstream tarball is ${orig##*/}, debian/changelog's upstream version $upstream_version"
copy_tracked_files "$tree"
out=$(cd "$out" && pwd)

options=(-us -uc)
[ "$arch" = "$(dpkg --print-architecture)" ] || options+=(--host-arch "$arch")
say "building the Debian packages for $arch in $out"
if ! (cd "$tree" && dpkg-buildpackage "${options[@]}" "$@") >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log" >&2
  die "dpkg-buildpackage failed for $arch (the whole log: $out/build.log)"
fi
