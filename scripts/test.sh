#!/usr/bin/env bash
# Builds flipenc and runs the whole test suite: every stage in scripts/stages,
# in name order. Stops at the first stage that fails. A stage that cannot run
# for this user (packages missing, not root) is skipped with a line saying
# why, the others still run, and the suite then fails, naming it. Each
# stage's time is printed at its end, and all of them at the end of the run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$FLIPENC_ROOT"

skipped=()
times=()
suite_started=$SECONDS
print_times() {
  local line
  for line in "${times[@]}"; do say "$line"; done
  say "the whole suite: $(minutes $((SECONDS - suite_started)))"
}
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
for stage in scripts/stages/*.sh; do
  name=${stage##*/}
  say "stage $name"
  started=$SECONDS
  status=0
  bash "$stage" || status=$?
  times+=("$(printf '%-28s %s' "$name" "$(minutes $((SECONDS - started)))")")
  say "stage $name: $(minutes $((SECONDS - started)))"
  case $status in
    0) ;;
    "$FLIPENC_SKIPPED") skipped+=("$name") ;;
    *)
      print_times
      die "stage $name failed"
      ;;
  esac
done
print_times
[ ${#skipped[@]} -eq 0 ] || die "stages skipped: ${skipped[*]} (each says why above)"
say "all stages passed"
