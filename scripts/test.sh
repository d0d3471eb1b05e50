#!/usr/bin/env bash
# Builds flipenc and runs the whole test suite: every stage in scripts/stages,
# in name order, the fresh-machine stage beside the later ones (below). Stops
# at the first stage that fails. A stage that cannot run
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
# Records a stage's end: its time, and a skip or a failure.
stage_ended() {
  local name=$1 started=$2 status=$3
  times+=("$(printf '%-28s %s' "$name" "$(minutes $((SECONDS - started)))")")
  say "stage $name: $(minutes $((SECONDS - started)))"
  case $status in
    0) ;;
    "$FLIPENC_SKIPPED") skipped+=("$name") ;;
    *)
      stop_beside
      print_times
      die "stage $name failed"
      ;;
  esac
}

# The fresh-machine stage waits on downloads and dpkg most of its time, in
# systems of its own: it runs beside the stages from $beside_from on, and
# its lines are shown when it has ended, after theirs. (Beside the Windows
# stage its downloads and installs slowed the Wine runs past their limits.)
beside=90-fresh-machine.sh
beside_from=40
beside_pid=
beside_log=$FLIPENC_ROOT/build/$beside.log
start_beside() {
  mkdir -p "${beside_log%/*}"
  say "stage $beside, beside the next stages (its lines come when it ends)"
  beside_started=$SECONDS
  beside_started_at=$(date +%s)
  bash "scripts/stages/$beside" >"$beside_log" 2>&1 </dev/null &
  beside_pid=$!
}
finish_beside() {
  local status=0
  [ -n "$beside_pid" ] || start_beside
  wait "$beside_pid" || status=$?
  beside_pid=
  say "stage $beside"
  cat "$beside_log"
  # Its time runs until its last line (the log's last change), not until
  # the suite asks for its result; stage_ended counts from the start it is
  # given to now.
  stage_ended "$beside" $((SECONDS - ($(stat -c %Y "$beside_log") - beside_started_at))) $status
}
# After a failure: ends the stage beside (its exit trap takes its systems
# down) and shows what it had done.
stop_beside() {
  [ -n "$beside_pid" ] || return 0
  kill -TERM "$beside_pid" 2>/dev/null || true
  wait "$beside_pid" 2>/dev/null || true
  beside_pid=
  say "stage $beside, ended early:"
  cat "$beside_log"
}
trap 'stop_beside; exit 130' INT TERM

for stage in scripts/stages/*.sh; do
  name=${stage##*/}
  [ "$name" != "$beside" ] || continue
  if [ -z "$beside_pid" ] && [ -z "${beside_started:-}" ] && [ "${name%%-*}" -ge "$beside_from" ]; then
    start_beside
  fi
  say "stage $name"
  started=$SECONDS
  status=0
  bash "$stage" || status=$?
  stage_ended "$name" "$started" $status
done
finish_beside
print_times
[ ${#skipped[@]} -eq 0 ] || die "stages skipped: ${skipped[*]} (each says why above)"
say "all stages passed"
