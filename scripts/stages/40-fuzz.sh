#!/usr/bin/env bash
# Short libFuzzer runs: each target for a fixed time, starting from a copy of
# its committed seed corpus, so that nothing new lands in the checkout.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$FLIPENC_ROOT"

FUZZ_SECONDS=${FUZZ_SECONDS:-20}

need_build_packages fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
end_if_build_only

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Runs one fuzzer on a copy of its seeds; a failure shows its log and the
# input that failed.
fuzz() {
  local target=$1
  cp -r "fuzz/corpus/$target" "$work/$target"
  mkdir -p "$work/$target-findings"
  if ! "build/fuzz/fuzz/$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$target-findings/" "$work/$target" \
    >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log" >&2
    for finding in "$work/$target-findings"/*; do
      [ -f "$finding" ] && printf 'input that failed (base64): %s\n' "$(base64 -w0 "$finding")" >&2
    done
    printf 'error: fuzzer %s failed\n' "$target" >&2
    return 1
  fi
  say "$target: $(grep -E '^stat::number_of_executed_units' "$work/$target.log" || true)"
}
# Each fuzzer is one process: as many run at once as there are processors,
# each for its whole time.
status=0
running=0
for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  if [ $running -ge "$(nproc)" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  say "fuzzing $target for ${FUZZ_SECONDS} s"
  fuzz "$target" &
  running=$((running + 1))
done
while [ $running -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
[ $status = 0 ] || die "a fuzzer failed (its lines above)"
