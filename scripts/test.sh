#!/usr/bin/env bash
# Builds flipenc and runs the whole test suite: every stage in scripts/stages,
# in name order. Stops at the first stage that fails. A stage that cannot run
# for this user (packages missing, not root) is skipped with a line saying
# why, the others still run, and the suite then fails, naming it. Each
# stage's time is printed at its end, and all of them at the end of the run.
#
# The fresh-machine stage waits on downloads and dpkg most of its time, in
# systems of its own, so it runs in the background from stage 60 on; its
# lines are shown when it has ended, after the others'. Not beside the
# stages that run Windows programs under Wine (30, and the installer checks
# of 50): while it installed its systems beside them, Wine runs failed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$FLIPENC_ROOT"

background=90-fresh-machine.sh
background_from=60
results=$FLIPENC_ROOT/build/test-suite
mkdir -p "$results"

times=()
skipped=()
suite_started=$SECONDS
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
print_times() {
  local line
  for line in "${times[@]}"; do say "$line"; done
  say "the whole suite: $(minutes $((SECONDS - suite_started)))"
}
# Records that stage $1 ended after $2 seconds with status $3: its time, and
# a skip; a failure ends the suite.
stage_ended() {
  times+=("$(printf '%-28s %s' "$1" "$(minutes "$2")")")
  say "stage $1: $(minutes "$2")"
  case $3 in
    0) ;;
    "$FLIPENC_SKIPPED") skipped+=("$1") ;;
    *)
      stop_background
      print_times
      die "stage $1 failed"
      ;;
  esac
}

# The background stage, wrapped: when it ends, its status and time go to
# $results/$background.end. A TERM is passed on to it, and its end (after
# its exit trap has taken its systems down) still awaited.
run_background() {
  local started=$SECONDS status=0 pid=
  trap '[ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null' TERM
  bash "scripts/stages/$background" &
  pid=$!
  # A TERM passed on ends a wait early: the stage has ended when it is gone.
  wait "$pid" || status=$?
  while kill -0 "$pid" 2>/dev/null; do
    status=0
    wait "$pid" || status=$?
  done
  echo "$status $((SECONDS - started))" >"$results/$background.end"
}
background_pid=
background_started=
start_background() {
  say "stage $background, in the background (its lines come when it ends)"
  rm -f "$results/$background.end"
  run_background >"$results/$background.log" 2>&1 </dev/null &
  background_pid=$!
  background_started=1
}
await_background() {
  local status seconds
  [ -n "$background_started" ] || start_background
  wait "$background_pid" || true
  background_pid=
  say "stage $background"
  cat "$results/$background.log"
  read -r status seconds <"$results/$background.end" || die "stage $background left no end"
  stage_ended "$background" "$seconds" "$status"
}
# After a failure or an interruption: ends the background stage and shows
# what it had done.
stop_background() {
  [ -n "$background_pid" ] || return 0
  kill -TERM "$background_pid" 2>/dev/null || true
  wait "$background_pid" 2>/dev/null || true
  background_pid=
  say "stage $background, ended early:"
  cat "$results/$background.log"
}
trap 'stop_background; exit 130' INT TERM

for stage in scripts/stages/*.sh; do
  name=${stage##*/}
  [ "$name" != "$background" ] || continue
  if [ -z "$background_started" ] && [ "${name%%-*}" -ge "$background_from" ]; then
    start_background
  fi
  say "stage $name"
  started=$SECONDS
  status=0
  bash "$stage" || status=$?
  stage_ended "$name" $((SECONDS - started)) $status
done
await_background
print_times
[ ${#skipped[@]} -eq 0 ] || die "stages skipped: ${skipped[*]} (each says why above)"
say "all stages passed"
