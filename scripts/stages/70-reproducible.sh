#!/usr/bin/env bash
# Every package reproducible: the Debian source and binary packages, the
# Windows .zip and the Windows installer, each built twice from clean copies
# in two folders, at two times, under two umasks, two locales and two time
# zones, are equal bit for bit; diffoscope shows any difference.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$FLIPENC_ROOT"

need_build_packages reproducible
# The builds are those of stages 30 and 50, whose lists a new system proves.
end_if_build_only

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
# The unsigned packages are the ones reproduced: a signature holds its own
# time, and a release's detached signatures re-attach to these
# (tests/packaging/check_signing.sh).
unset FLIPENC_SIGN_KEY FLIPENC_SIGN_CERT FLIPENC_SIGN_PKCS11_MODULE FLIPENC_SIGN_PASS_FILE FLIPENC_TIMESTAMP_URL

repro=$FLIPENC_ROOT/build/repro
rm -rf "$repro"

# The Windows .zip and installer from a clean copy in DIR (the time zone
# fixed: zip times are local).
build_windows() {
  copy_tracked_files "$1"
  (cd "$1" && cmake --preset windows-tool >/dev/null &&
    cmake --build --preset windows-tool -j "$(nproc)" >/dev/null &&
    TZ=UTC0 cpack --preset windows-tool >/dev/null) || die "the Windows build in $1 failed"
  cp "$1"/build/windows-tool/flipenc-*-win64.zip "$1"/build/windows-tool/flipenc-*-win64.msi "${1%/*}/"
}

# Each build of the pair in its own folder, umask, locale and time zone.
# The two builds run at once (much of each is one process long: packaging
# steps, the installer's tools); each has its own folders and settings.
build_pair() {
  local variant name mask locale zone status=0
  for variant in "a 022 C.UTF-8 UTC0" "b 077 C Asia/Tokyo"; do
    read -r name mask locale zone <<<"$variant"
    say "reproducibility: build $name (umask $mask, LC_ALL=$locale, TZ=$zone)"
    (
      umask "$mask"
      export LC_ALL=$locale TZ=$zone
      DEB_BUILD_OPTIONS=nocheck bash scripts/build-deb.sh -o "$repro/$name/debian" >/dev/null
      build_windows "$repro/$name/windows/src"
    ) &
  done
  wait -n || status=1
  wait -n || status=1
  [ $status = 0 ] || die "a build failed (its lines above)"
}
build_pair

status=0
for first in "$repro"/a/debian/*.deb "$repro"/a/debian/*.dsc "$repro"/a/debian/*.tar.* \
  "$repro"/a/windows/*.zip "$repro"/a/windows/*.msi; do
  second=$repro/b/${first#"$repro"/a/}
  if cmp -s "$first" "$second"; then
    say "reproducible: ${first##*/} ($(stat -c %s "$first") bytes, sha256 $(sha256sum "$first" | cut -c1-16)...)"
  else
    say "NOT REPRODUCIBLE: ${first##*/}"
    diffoscope --text - "$first" "$second" || true
    status=1
  fi
done
[ "$status" = 0 ] || die "two builds of one commit differ"
