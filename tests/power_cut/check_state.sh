#!/usr/bin/env bash
# Checks one state that a power cut could leave, as the replayer gives it:
#   check_state.sh CASE IMAGE AFTER_PAUSE LABEL
# CASE is the run's folder: fs (the file system's type), input and output
# (the names in the folder d), and the expected bytes: input.bytes,
# new.bytes and, when the output existed before, old.bytes. The image is
# mounted (the journal or log is replayed), and then:
# - the input is intact;
# - the output's name holds the old output or the new one, byte for byte,
#   or nothing where there was none; after the pause has begun, the new one;
# - no other name is there but a hidden staged file (.flipenc-*.tmp), whose
#   content is a start of the new output; each one found is counted in
#   CASE/staged-left;
# - the file system's own check finds nothing wrong.
set -uo pipefail
case_dir=$1 image=$2 after_pause=$3 label=$4
fs=$(cat "$case_dir/fs")
input=$(cat "$case_dir/input")
output=$(cat "$case_dir/output")
fail() {
  printf 'power cut state %s (%s, %s): %s\n' "$label" "$fs" "${case_dir##*/}" "$*" >&2
  [ -z "${mnt:-}" ] || umount "$mnt" 2>/dev/null
  [ -z "${loop:-}" ] || losetup -d "$loop" 2>/dev/null
  [ -z "${mnt:-}" ] || rmdir "$mnt"
  exit 1
}

mnt=$(mktemp -d "${image%.img}.mnt.XXXXXX")
loop=
for _ in 1 2 3 4 5; do
  loop=$(losetup --find --show "$image" 2>/dev/null) && break
  loop=
  sleep 0.1
done
[ -n "$loop" ] || fail "no loop device"
options=()
# Every state of one case has the same file system UUID, and several are
# mounted at once.
[ "$fs" != xfs ] || options=(-o nouuid)
mount -t "$fs" "${options[@]}" "$loop" "$mnt" 2>"$mnt.err" || fail "does not mount: $(cat "$mnt.err")"
rm -f "$mnt.err"
dir=$mnt/d
[ -d "$dir" ] || fail "the folder d is gone"
cmp -s "$dir/$input" "$case_dir/input.bytes" || fail "the input is not intact"
if [ -e "$dir/$output" ] || [ -L "$dir/$output" ]; then
  if cmp -s "$dir/$output" "$case_dir/new.bytes"; then
    :
  elif [ ! -f "$case_dir/old.bytes" ] || ! cmp -s "$dir/$output" "$case_dir/old.bytes"; then
    fail "the output is neither the old one nor the new one ($(stat -c %s "$dir/$output") bytes)"
  elif [ "$after_pause" = 1 ]; then
    fail "after the pause the output is not the new one"
  fi
elif [ "$after_pause" = 1 ]; then
  fail "after the pause there is no output"
elif [ -f "$case_dir/old.bytes" ]; then
  fail "the old output is gone"
fi
for entry in "$dir"/.[!.]* "$dir"/*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  name=${entry##*/}
  if [ "$name" = "$input" ] || [ "$name" = "$output" ]; then continue; fi
  case $name in
    .flipenc-*.tmp)
      size=$(stat -c %s "$entry")
      cmp -s -n "$size" "$entry" "$case_dir/new.bytes" ||
        fail "the staged file $name holds something other than a start of the output"
      [ "$size" -le "$(stat -c %s "$case_dir/new.bytes")" ] ||
        fail "the staged file $name is longer than the output"
      echo "$label" >>"$case_dir/staged-left"
      ;;
    *) fail "another name is there: $name" ;;
  esac
done
umount "$mnt" || fail "does not unmount"
case $fs in
  ext4) e2fsck -fn "$loop" >"$mnt.fsck" 2>&1 || fail "e2fsck: $(tail -n 5 "$mnt.fsck")" ;;
  xfs) xfs_repair -n "$loop" >"$mnt.fsck" 2>&1 || fail "xfs_repair: $(tail -n 5 "$mnt.fsck")" ;;
  btrfs) btrfs check --readonly "$loop" >"$mnt.fsck" 2>&1 || fail "btrfs check: $(tail -n 5 "$mnt.fsck")" ;;
esac
rm -f "$mnt.fsck"
losetup -d "$loop"
rmdir "$mnt"
