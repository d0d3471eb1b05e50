#!/usr/bin/env bash
# The packages: the Debian source and binary packages built with
# dpkg-buildpackage (the unit suites run in the build), the .deb checked by
# unpacking it and running the binary it holds, its hardening
# (hardening-check, blhc on the build log), lintian --pedantic on source and
# binary, and its autopkgtest against the installed package; the Windows .zip
# and the per-user installer (.msi) from the Windows build of stage 30
# (needed in CI, skipped elsewhere when that build is absent), the installer
# checked under Wine in a prefix of its own, then both signed with a
# throwaway key, verified, and their detached signatures re-attached.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$FLIPENC_ROOT"

need_build_packages package

arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -S Version)
out=build/debian/$arch
if [ -n "${FLIPENC_BUILD_ONLY:-}" ]; then
  # Every build dependency, the tests' included, is installed; the build
  # itself without its tests, whose toolchain the sanitizer and native
  # stages prove. The Windows build is another stage's.
  dpkg-checkbuilddeps || die "build dependencies missing"
  DEB_BUILD_OPTIONS=nocheck bash scripts/build-deb.sh -o "$out"
  end_if_build_only
fi
bash scripts/build-deb.sh -o "$out"
deb=$out/flipenc_${version}_$arch.deb
# Checked against the tree it was built from.
tree=$out/flipenc-${version%-*}
bash "$tree/tests/packaging/check_deb.sh" "$deb" "$tree/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)"

say "hardening"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
# A binary is marked for control-flow protection only when every object in
# it is. This C library's start files are not (Debian 12 builds glibc
# without it), so there every object of flipenc's own must be, and the
# binary's mark is not asked for.
skip=()
if ! readelf -n "$(g++ -print-file-name=Scrt1.o)" | grep -q 'x86 feature: IBT, SHSTK'; then
  obj=$tree/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)
  mapfile -t objects < <(find "$obj/src" "$obj/CMakeFiles/flipenc.dir" -name '*.o')
  [ ${#objects[@]} -gt 0 ] || die "no object files in $obj"
  for object in "${objects[@]}"; do
    readelf -n "$object" | grep -q 'x86 feature: IBT, SHSTK' ||
      die "${object#"$obj"/} is built without control-flow protection"
  done
  say "control-flow protection in all ${#objects[@]} objects; not in the C library's start files"
  skip=(--nocfprotection)
fi
# Branch protection (BTI and PAC) is arm64's; newer hardening-check versions
# ask every architecture's binaries for its mark.
if [ "$arch" != arm64 ] && [[ $(hardening-check --help 2>&1) == *--nobranchprotection* ]]; then
  skip+=(--nobranchprotection)
fi
hardening-check "${skip[@]}" "$unpacked/usr/bin/flipenc"
# blhc reads each compiler command on a line of its own. The build log holds
# no progress line apart from its command (make's "[ 40%] Building CXX
# object", which other jobs' lines could separate from it, so that blhc's
# verdict depended on the number of jobs): Ninja writes the two as one.
if grep -n -m3 -E '^\[ *[0-9]+%\] (Building|Linking)' "$out/build.log"; then
  die "the build log has progress lines apart from their commands (above): blhc's view of it would depend on the number of jobs"
fi
blhc --line-numbers "$out/build.log" || die "blhc finds build flags missing in $out/build.log"

# The body copy runs at the speed of a block copy only as vector code: at
# the package's -O2 the complement loop once went a byte at a time. Prints
# the versions of it in OBJECT (one per processor feature set, not the
# resolver that picks one): all of them, or with "vector" those that use the
# vector registers (their x86-64 names).
copy_loop_versions() {
  objdump -d --no-show-raw-insn "$1" |
    awk -v want="${2:-all}" '/^[0-9a-f]+ <.*complementBlock.*>:$/ { name = $2; next }
      /^$/ { name = "" }
      name && name !~ /resolver/ && (want == "all" || /%[xy]mm[0-9]/) { print name }' | sort -u
}
if [ "$arch" = amd64 ]; then
  say "the body copy in vector instructions"
  copy_object=$(find "$tree/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)/src/transcode" -name transcode.cpp.o)
  [ -n "$copy_object" ] || die "no transcode.cpp.o in the package's build"
  versions=$(copy_loop_versions "$copy_object")
  [ -n "$versions" ] || die "no complementBlock in $copy_object"
  [ "$(copy_loop_versions "$copy_object" vector)" = "$versions" ] ||
    die "the complement loop is not vector code in every version of: $(echo $versions)"
fi

# Errors and warnings fail the stage; pedantic and informational tags are
# shown. Two warnings are not the package's to fix:
# - newer-standards-version: the package follows the Policy of Debian's
#   development release, which Debian 12's lintian does not know yet;
# - initial-upload-closes-no-bugs: a first upload closes its ITP bug, and
#   none is filed yet (a person files it, and the changelog then closes it).
say "lintian"
suppressed=newer-standards-version,initial-upload-closes-no-bugs
# lintian reports any issue that appstreamcli validate-tree finds in the
# package as one warning, appstream-metadata-validation-failed, and gives
# the validator no overrides: from AppStream 1.0 on, the homepage that
# flipenc does not have is such an issue. The tag is left out exactly when
# the homepage is the only one: the tree fails as it is and passes with
# that issue made informational. Any other issue fails as before.
if ! appstreamcli validate-tree --no-net "$unpacked" >/dev/null 2>&1 &&
  appstreamcli validate-tree --no-net --override=url-homepage-missing=info "$unpacked" >/dev/null 2>&1; then
  say "the metainfo's one validator issue is its missing homepage: lintian's appstream-metadata-validation-failed left out"
  suppressed+=,appstream-metadata-validation-failed
fi
lintian --pedantic --display-info --fail-on error,warning --suppress-tags "$suppressed" \
  "$out/flipenc_${version}_$arch.changes"

# The package's own test, against the package installed on this system. A
# flipenc that was installed before is put back afterwards, the very files
# (repacked from the system), so that the machine is left as it was.
say "autopkgtest"
saved=()
if dpkg-query -W -f '${db:Status-Abbrev}' flipenc 2>/dev/null | grep -q '^[ih]i'; then
  mkdir "$unpacked/saved"
  (cd "$unpacked/saved" && dpkg-repack flipenc >/dev/null) || die "dpkg-repack could not save the installed flipenc"
  saved=("$unpacked"/saved/flipenc_*.deb)
  say "the installed flipenc $(dpkg-query -W -f '${Version}' flipenc) is saved and put back afterwards"
fi
status=0
autopkgtest --no-built-binaries "$deb" "$tree/" -- null || status=$?
if [ ${#saved[@]} -gt 0 ]; then
  dpkg -i "${saved[@]}" >/dev/null || die "the flipenc installed before could not be put back (${saved[*]})"
else
  dpkg -P flipenc >/dev/null
fi
[ "$status" = 0 ] || die "autopkgtest failed with status $status"

windows=build/windows
if [ -f "$windows/flipenc.exe" ] && [ -f "$windows/CPackConfig.cmake" ]; then
  need_build_packages windows-package
  rm -f "$windows"/flipenc-*-win64.zip "$windows"/flipenc-*-win64.msi
  # Configured again so that a build made before wixl was installed packs
  # the installer too.
  cmake --preset windows >/dev/null
  # Times from the last commit, in one time zone: the zip's times are local.
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
  # Unsigned, whatever the environment names (cmake/windows/authenticode.cmake):
  # these are the packages that stage 70 reproduces.
  unset FLIPENC_SIGN_KEY FLIPENC_SIGN_CERT FLIPENC_SIGN_PKCS11_MODULE FLIPENC_SIGN_PASS_FILE FLIPENC_TIMESTAMP_URL
  TZ=UTC0 cpack --preset windows >/dev/null
  bash tests/packaging/check_zip.sh "$windows"
  python3 tests/packaging/check_msi.py "$windows"
  # The release's signing step with a throwaway key, in $windows/signed.
  bash tests/packaging/check_signing.sh "$windows"
elif [ "${CI:-}" = true ]; then
  die "no Windows build in $windows to pack (stage 30-windows makes it)"
else
  say "no Windows build configured with packaging in $windows: the .zip and the .msi are not made (run scripts/stages/30-windows.sh first)"
fi
