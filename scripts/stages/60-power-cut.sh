#!/usr/bin/env bash
# A power cut at every moment of real runs. The block logger
# (tests/power_cut/block_logger.c, on FUSE) serves a disk image to a loop
# device and logs every write and flush in the order it serves them; the
# tool runs on a file system on that device in a pseudo-terminal, and the
# moment its pause begins is marked in the log. The replayer rebuilds every
# state a cut could leave (tests/power_cut/replay.cpp) and each is mounted
# and checked (tests/power_cut/check_state.sh): the input intact, the
# output old or new byte for byte, no other name but a hidden staged file,
# the file system's check clean, and from the pause on the new output.
# On ext4 (ordered and writeback), xfs and btrfs, for a new and a replaced output, with unnamed staged
# files and without them. A careless writer in the tool's place, which
# rewrites the output in place, must be caught.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$FLIPENC_ROOT"

need_build_packages power-cut

cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)" --target flipenc open_faults_preload
tools=$FLIPENC_ROOT/build/power-cut
mkdir -p "$tools"
# shellcheck disable=SC2046 # pkg-config gives one flag a word
cc -O2 -Wall -Wextra -Werror tests/power_cut/block_logger.c -o "$tools/block_logger" \
  $(pkg-config --cflags --libs fuse3)
cc -O2 -Wall -Wextra -Werror tests/power_cut/run_to_pause.c -o "$tools/run_to_pause" -lutil
cc -O2 -Wall -Wextra -Werror tests/power_cut/careless_writer.c -o "$tools/careless_writer"
c++ -std=c++20 -O2 -Wall -Wextra -Werror tests/power_cut/replay.cpp -o "$tools/replay"
end_if_build_only

[ "$(id -u)" = 0 ] || cannot_run "the power-cut replay needs root (loop devices, FUSE and mounts)"
[ -c /dev/fuse ] || cannot_run "no /dev/fuse: the block logger needs FUSE"
[ -c /dev/loop-control ] || cannot_run "no /dev/loop-control: the replay needs loop devices"
for fs in ext4 xfs btrfs; do
  grep -qw "$fs" /proc/filesystems || cannot_run "the kernel has no $fs file system"
done

flipenc=$FLIPENC_ROOT/build/ci/flipenc
preload=$(find build/ci/tests -name 'libopen_faults_preload.so' -o -name 'open_faults_preload.so' | head -n 1)
[ -x "$flipenc" ] || die "no $flipenc"
[ -n "$preload" ] || die "no open_faults_preload in build/ci/tests"
preload=$FLIPENC_ROOT/$preload
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4

# The images in memory where there is a RAM-backed folder: every flush of
# a file system on a loop device is a flush of its image file, which on a
# disk waits for the disk.
scratch=/var/tmp
[ ! -d /dev/shm ] || scratch=/dev/shm
work=$(mktemp -d "$scratch/flipenc-power-cut.XXXXXX")
logger_pid=
cleanup() {
  local m l
  for m in $(findmnt -rn -o TARGET | grep "^$work/" | sort -r || true); do
    umount -l "$m" 2>/dev/null || true
  done
  for l in $(losetup -a | grep -F "$work/" | cut -d: -f1 || true); do
    losetup -d "$l" 2>/dev/null || true
  done
  [ -z "$logger_pid" ] || kill "$logger_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The bytes that the tool writes for the input: its last three bytes in
# capitals, then every byte complemented.
encoded() {
  python3 -c 'import sys; n, d = sys.argv[1], open(sys.argv[1], "rb").read()
sys.stdout.buffer.write(n[-3:].upper().encode() + bytes(255 - b for b in d))' "$1"
}

make_fs() {
  local fs=$1 image=$2
  case $fs in
    ext4 | ext4-writeback)
      truncate -s 32M "$image"
      mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$image"
      # Data written back without the journal's ordering, as a mount
      # option every mount takes from the superblock.
      [ "$fs" = ext4 ] || tune2fs -o journal_data_writeback "$image" >/dev/null
      ;;
    xfs)
      truncate -s 64M "$image"
      # Below its usual least size, as the file systems' own test suite
      # makes them.
      TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f "$image"
      ;;
    btrfs)
      truncate -s 128M "$image"
      mkfs.btrfs -q -f "$image" >/dev/null
      ;;
  esac
}

# Runs one case and replays its log. kind: new or replace; staging: unnamed
# (O_TMPFILE) or named (O_TMPFILE made to fail as on a file system without
# it); writer: flipenc or careless. Prints the replay's counts and leaves
# the replay's status in the case's folder, replay-status. (Called as a
# plain command, so that any other failure ends the stage.)
run_case() {
  local variant=$1 kind=$2 staging=$3 writer=$4
  local name=$variant-$kind-$staging-$writer fs=${1%-*}
  local dir=$work/$name
  mkdir -p "$dir/fuse" "$dir/mnt"
  echo "$fs" >"$dir/fs"
  echo report.txt >"$dir/input"
  echo report.enc >"$dir/output"
  # A small input of a few blocks, different in every case; an old output
  # of another length.
  python3 -c 'import random, sys; r = random.Random(sys.argv[1])
sys.stdout.buffer.write(bytes(r.randrange(256) for _ in range(9000 + r.randrange(4096))))' "$name" \
    >"$dir/input.bytes"
  (cd "$dir" && cp input.bytes report.txt && encoded report.txt >new.bytes && rm report.txt)
  [ "$kind" = new ] || head -c 5000 /dev/urandom >"$dir/old.bytes"

  local image=$dir/disk.img loop
  make_fs "$variant" "$image"
  loop=$(losetup --find --show "$image")
  mount -t "$fs" "$loop" "$dir/mnt"
  mkdir "$dir/mnt/d"
  cp "$dir/input.bytes" "$dir/mnt/d/report.txt"
  [ "$kind" = new ] || cp "$dir/old.bytes" "$dir/mnt/d/report.enc"
  umount "$dir/mnt"
  losetup -d "$loop"
  cp --sparse=always "$image" "$dir/base.img"

  "$tools/block_logger" "$image" "$dir/log" "$dir/fuse" &
  logger_pid=$!
  for _ in $(seq 100); do [ -e "$dir/fuse/disk" ] && break; sleep 0.05; done
  [ -e "$dir/fuse/disk" ] || die "$name: the block logger did not start"
  loop=$(losetup --find --show --direct-io=on "$dir/fuse/disk")
  mount -t "$fs" "$loop" "$dir/mnt"
  local run=("$tools/run_to_pause" "$dir/fuse/mark")
  case $writer in
    flipenc) run+=("$flipenc" report.txt) ;;
    careless) run+=("$tools/careless_writer" report.txt report.enc) ;;
  esac
  if [ "$staging" = named ]; then
    (cd "$dir/mnt/d" && LD_PRELOAD=$preload FLIPENC_TEST_REFUSE_TMPFILE=1 "${run[@]}")
  else
    (cd "$dir/mnt/d" && "${run[@]}")
  fi
  # The run did its work: the output is there, whole, before any cut.
  cmp -s "$dir/mnt/d/report.enc" "$dir/new.bytes" || die "$name: the run did not write its output"
  umount "$dir/mnt"
  losetup -d "$loop"
  umount "$dir/fuse"
  wait "$logger_pid" || true
  logger_pid=
  rm -f "$image"

  local status=0 counts
  counts=$("$tools/replay" "$dir/log" "$dir/base.img" "$dir" "$jobs" 35 \
    bash tests/power_cut/check_state.sh "$dir" 2>"$dir/failures") || status=$?
  local left=0
  [ ! -f "$dir/staged-left" ] || left=$(wc -l <"$dir/staged-left")
  say "$name: $counts; a staged file left in $left"
  [ "$writer" != flipenc ] ||
    echo "$variant $(sed -n 's/.*: \([0-9]*\) states, \([0-9]*\) distinct.*/\1 \2/p' <<<"$counts")" >>"$work/totals"
  rm -f "$dir/base.img" "$dir"/state-*.img "$dir/log"
  echo $status >"$dir/replay-status"
}

failed=0
for fs in ext4 ext4-writeback xfs btrfs; do
  for kind in new replace; do
    for staging in unnamed named; do
      run_case "$fs" "$kind" "$staging" flipenc
      dir=$work/$fs-$kind-$staging-flipenc
      if [ "$(cat "$dir/replay-status")" != 0 ]; then
        sed -n 1,20p "$dir/failures" >&2
        failed=1
      fi
    done
  done
done

# The negative control: the same harness must catch a writer that tears.
for fs in ext4 xfs; do
  run_case "$fs" replace inplace careless
  dir=$work/$fs-replace-inplace-careless
  [ "$(cat "$dir/replay-status")" = 1 ] ||
    die "the careless writer on $fs was not caught: the replay cannot fail"
  torn=$(grep -c 'neither the old one nor the new one\|the old output is gone' "$dir/failures" || true)
  [ "$torn" -gt 0 ] ||
    die "the careless writer on $fs failed for another reason: $(head -n 3 "$dir/failures")"
  say "negative control on $fs caught: the output torn or gone in $torn states, as in:"
  grep -m 1 'neither the old one nor the new one\|the old output is gone' "$dir/failures"
done
awk '{ states[$1] += $2; distinct[$1] += $3; order[NR] = $1 }
  END { for (i = 1; i <= NR; i++) if (!(order[i] in shown)) {
          shown[order[i]] = 1
          printf "== %s: %d states, %d distinct, checked\n", order[i], states[order[i]], distinct[order[i]]
        } }' "$work/totals"
[ $failed = 0 ] || die "a power cut can leave a state that is wrong (above)"
say "every state a power cut can leave is right"
