#!/usr/bin/env bash
# Builds flipenc and runs the whole test suite: every stage in scripts/stages,
# in name order. Stops at the first stage that fails.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$FLIPENC_ROOT"

for stage in scripts/stages/*.sh; do
  say "stage ${stage##*/}"
  bash "$stage" || die "stage ${stage##*/} failed"
done
say "all stages passed"
