#!/usr/bin/env bash
# The Debian package on i386 (32 bits: every size and offset past 2 GiB must
# still hold) and arm64, cross-built with dpkg-buildpackage: the unit suites
# run in the build, then the console's pseudo-terminal runs from that build,
# check_deb on the .deb, and a round trip of a sparse file past 4 GiB through
# the packaged binary. The programs run natively where the kernel can run
# them, else under qemu-user through binfmt_misc; the few cases that cannot
# run under qemu-user are left out by the build itself (tests/CMakeLists.txt).
# What the stage adds to the machine (architectures, their packages, the
# binfmt_misc mount and entries) goes again at its end.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$FLIPENC_ROOT"

read -r -a architectures <<<"${FLIPENC_FOREIGN_ARCHITECTURES:-i386 arm64}"

need_build_packages foreign
# Each architecture's own libraries, once dpkg knows the architecture. An
# architecture that this stage adds goes again at its end, with its
# packages: the machine knows the architectures it knew before.
added_architectures=()
for arch in "${architectures[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" && continue
  [ "$(id -u)" = 0 ] || cannot_run "dpkg does not know the architecture $arch (as root: dpkg --add-architecture $arch)"
  dpkg --add-architecture "$arch"
  added_architectures+=("$arch")
  FLIPENC_APT_UPDATED=
done
# Takes the architectures added above away again, and every package of
# theirs (nothing of theirs was installed before they were added).
forget_added_architectures() {
  local arch packages
  for arch in "${added_architectures[@]}"; do
    mapfile -t packages < <(dpkg-query -W -f '${db:Status-Abbrev} ${binary:Package}\n' "*:$arch" 2>/dev/null |
      awk '$1 ~ /^[ihurc]/ { print $2 }')
    if [ ${#packages[@]} -gt 0 ]; then
      DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600 purge -y --allow-remove-essential \
        "${packages[@]}" >/dev/null ||
        printf 'error: could not remove the %s packages: %s\n' "$arch" "${packages[*]}" >&2
    fi
    dpkg --remove-architecture "$arch" ||
      printf 'error: dpkg still knows the architecture %s\n' "$arch" >&2
  done
  added_architectures=()
}
trap forget_added_architectures EXIT
foreign=()
for arch in "${architectures[@]}"; do
  mapfile -t -O "${#foreign[@]}" foreign < <(build_packages foreign-libraries | sed "s/\$/:$arch/")
done
need_packages "${foreign[@]}"
end_if_build_only

# binfmt_misc entries: the ELF header of each architecture's programs, as
# qemu's own registration script gives them.
declare -A elf_magic=(
  [i386]='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  [arm64]='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
)
declare -A elf_mask=(
  [i386]='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  [arm64]='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
)
declare -A qemu_cpu=([i386]=i386 [arm64]=aarch64)

binfmt=/proc/sys/fs/binfmt_misc
registered=()
mounted_binfmt=false
work=$(mktemp -d)
cleanup() {
  local entry job
  for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for entry in "${registered[@]}"; do
    [ -e "$binfmt/$entry" ] && echo -1 >"$binfmt/$entry"
  done
  if $mounted_binfmt; then
    umount "$binfmt" || printf 'error: %s is still mounted\n' "$binfmt" >&2
  fi
  rm -rf "$work"
  forget_added_architectures
}
trap cleanup EXIT

# Makes this system run ARCH's programs, natively if it can, and says how;
# qemu is registered only for this stage, and taken away at its end.
run_programs_of() {
  local arch=$1 triplet probe entry
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  probe=$work/probe-$arch
  echo 'int main(void) { return 0; }' | "$triplet-gcc" -x c -o "$probe" - ||
    die "the $arch cross-compiler cannot build a program"
  if "$probe" 2>/dev/null; then
    say "$arch programs run natively"
    return
  fi
  entry=flipenc-qemu-${qemu_cpu[$arch]}
  if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" ||
      die "binfmt_misc cannot be mounted: $arch programs cannot run here"
    mounted_binfmt=true
  fi
  if [ ! -e "$binfmt/$entry" ]; then
    # F: the emulator is opened now, so that it also serves in other roots.
    printf ':%s:M::%s:%s:%s:F\n' "$entry" "${elf_magic[$arch]}" "${elf_mask[$arch]}" \
      "/usr/bin/qemu-${qemu_cpu[$arch]}-static" >"$binfmt/register"
    registered+=("$entry")
  fi
  "$probe" || die "$arch programs do not run under qemu-user either"
  say "$arch programs run under qemu-user (this kernel cannot run them)"
}

version=$(dpkg-parsechangelog -S Version)
# Builds and checks one architecture's package; its log is $work/ARCH.out.
check_architecture() {
  local arch=$1 started=$SECONDS
  local out=build/debian/$arch
  # The binary package only: the source package is stage 50's.
  bash scripts/build-deb.sh -a "$arch" -o "$out" -- -B
  grep -q 'tests passed' "$out/build.log" || die "the unit suites did not run in the $arch build"
  local tree=$out/flipenc-${version%-*}
  local obj
  obj=$tree/obj-$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  # The package's build leaves out by itself what qemu-user cannot run
  # (tests/CMakeLists.txt); the console's runs are built here, in its tree.
  say "$arch: the console's pseudo-terminal runs"
  local log=$out/console_e2e_test.log
  { cmake --build "$obj" -j "$(nproc)" --target console_e2e_test &&
    ctest --test-dir "$obj" --output-on-failure -R '^console_e2e$'; } >"$log" 2>&1 || {
    tail -n 40 "$log" >&2
    die "the console's runs failed on $arch (the whole log: $log)"
  }
  local deb=$out/flipenc_${version}_$arch.deb
  FLIPENC_DEB_ARCH=$arch bash "$tree/tests/packaging/check_deb.sh" "$deb"
  # The packaged binary on a file past 4 GiB; its copies need 8 GiB more.
  local unpacked=$work/$arch
  dpkg-deb -x "$deb" "$unpacked"
  TMPDIR=/var/tmp "${round_trip_turns[@]}" \
    bash "$tree/tests/packaging/round_trip.sh" "$unpacked/usr/bin/flipenc" $((4 * 1024 ** 3 + 5))
  say "$arch: built and tested in $((SECONDS - started)) s"
}

# Each architecture's emulator is set up here, then the architectures are
# built and checked at once (much of a build is one process long: packaging
# steps, tests under an emulator), each with its own log, shown at the end.
for arch in "${architectures[@]}"; do
  run_programs_of "$arch"
done
# The round trips run at once where /var/tmp has room for all their copies,
# else they take turns.
round_trip_turns=()
if [ "$(df --output=avail -B1 /var/tmp | tail -n1)" -lt $((${#architectures[@]} * 9 * 1024 ** 3)) ]; then
  round_trip_turns=(flock "$work/round-trip.lock")
fi
declare -A checks=()
for arch in "${architectures[@]}"; do
  check_architecture "$arch" >"$work/$arch.out" 2>&1 &
  checks[$arch]=$!
done
failed=()
for arch in "${architectures[@]}"; do
  wait "${checks[$arch]}" || failed+=("$arch")
done
for arch in "${architectures[@]}"; do
  sed "s/^/[$arch] /" "$work/$arch.out"
done
[ ${#failed[@]} = 0 ] || die "the packages failed on: ${failed[*]} (their lines above)"
