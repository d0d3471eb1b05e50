#!/usr/bin/env bash
# Builds flipenc and runs the whole test suite: every stage in scripts/stages,
# in name order. Stops at the first stage that fails. A stage that cannot run
# for this user (packages missing, not root) is skipped with a line saying
# why, the others still run, and the suite then fails, naming it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$FLIPENC_ROOT"

skipped=()
for stage in scripts/stages/*.sh; do
  say "stage ${stage##*/}"
  status=0
  bash "$stage" || status=$?
  case $status in
    0) ;;
    "$FLIPENC_SKIPPED") skipped+=("${stage##*/}") ;;
    *) die "stage ${stage##*/} failed" ;;
  esac
done
[ ${#skipped[@]} -eq 0 ] || die "stages skipped: ${skipped[*]} (each says why above)"
say "all stages passed"
