#!/usr/bin/env bash
# Runs an installed or unpacked flipenc as a user would: in a pseudo-terminal,
# on a file, its pause ended by a key typed ahead. Checks the encoded copy
# (the header, then every byte complemented), decodes it back the same way
# and compares the result with the original.
#   round_trip.sh FLIPENC [SIZE]
# Without SIZE the file holds every byte value and 3 MiB of random bytes.
# With SIZE (as truncate(1) takes it, 4G for example) it is a sparse file of
# that size with a few bytes written around 2 GiB, 4 GiB and its end; the
# encoded and the decoded copies are not sparse and need twice SIZE free in
# TMPDIR (default /tmp).
set -euo pipefail

fail() {
  printf 'round_trip: %s\n' "$*" >&2
  exit 1
}
[ -x "${1:-}" ] || fail "no executable ${1:-} (usage: round_trip.sh FLIPENC [SIZE])"
# Made absolute: the runs below happen in a folder of their own.
bin=$(realpath -- "$1")
size=${2:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

if [ -z "$size" ]; then
  perl -e 'print map { chr } 0 .. 255' >sample.bin
  head -c $((3 * 1024 * 1024 + 17)) /dev/urandom >>sample.bin
else
  truncate -s "$size" sample.bin
  bytes=$(stat -c %s sample.bin)
  for at in 0 $((2 ** 31 - 2)) $((2 ** 32 - 2)) $((bytes - 3)); do
    [ "$at" -ge 0 ] && [ "$at" -le $((bytes - 3)) ] || continue
    printf 'M%02x' $((at % 256)) | dd of=sample.bin bs=1 seek="$at" conv=notrunc status=none
  done
  [ "$(stat -c %s sample.bin)" = "$bytes" ] || fail "the marks changed the input's size"
fi
cp --sparse=always sample.bin original.bin

# Runs flipenc on NAME in a pseudo-terminal whose input holds one key before
# the program starts and stays open, so that only the key can end the pause.
run_in_terminal() {
  rm -f keys
  mkfifo keys
  timeout "${FLIPENC_ROUND_TRIP_TIMEOUT:-600}" script -qec "'$bin' '$1'" /dev/null <keys >script.out &
  local runner=$! status=0
  exec 3>keys
  printf 'x' >&3
  wait "$runner" || status=$?
  exec 3>&-
  [ "$status" = 0 ] ||
    fail "flipenc $1 in a terminal ended with status $status (124: the key did not end the pause)"
}

# The complement of every byte, as tr's table: \000-\377 to \377-\000.
complement=$(for byte in $(seq 255 -1 0); do printf '\\%03o' "$byte"; done)

run_in_terminal sample.bin
[ -f sample.enc ] || fail "encoding wrote no sample.enc"
[ "$(head -c 3 sample.enc)" = BIN ] || fail "sample.enc does not start with the header BIN"
tail -c +4 sample.enc | tr '\000-\377' "$complement" | cmp -s - original.bin ||
  fail "sample.enc's body is not the input with every byte complemented"

rm sample.bin
run_in_terminal sample.enc
[ -f sample.bin ] || fail "decoding wrote no sample.bin"
cmp -s sample.bin original.bin || fail "decoding did not give the original back"
echo "round_trip: $(stat -c %s original.bin) bytes encoded and decoded back in a terminal"
