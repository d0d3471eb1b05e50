#!/usr/bin/env bash
# The key pause in a real Wine console: flipenc.exe runs in a tmux window,
# writes its output, then waits; a key typed into the window ends it with
# status 0, and nothing shows in the window. One run per kind of key: a
# letter, a function key (no character, from the key table) and a cursor key
# (no character, an enhanced key).
# Usage: pause_test.sh FLIPENC_EXE EMULATOR [EMULATOR ARGUMENTS...]
set -euo pipefail
exe=$(realpath "$1")
shift
emulator=("$@")

scratch=$(mktemp -d)
socket=$scratch/tmux.socket
cleanup() {
  tmux -S "$socket" kill-server 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits up to $1 tenths of a second until terminal $2 is in raw mode, without
# echo. Wine switches the terminal to raw mode only when the program first
# reads console input (its pause), not at its start; a key that arrives
# before then is echoed by the terminal itself (and still reaches the
# program once raw mode begins). So a key is sent only once the console reads
# keys, however late a busy machine makes that.
wait_for_raw_mode() {
  local tenths=$1 tty=$2 mode
  for ((i = 0; i < tenths; i++)); do
    mode=" $(stty -F "$tty" -a 2>/dev/null | tr -s ' \n;' '   ') "
    [[ $mode == *" -icanon "* && $mode == *" -echo "* ]] && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to $1 tenths of a second for file $2.
wait_for() {
  local tenths=$1 file=$2
  for ((i = 0; i < tenths; i++)); do
    [ -e "$file" ] && return 0
    sleep 0.1
  done
  return 1
}

for key in x F5 Up; do
  folder=$scratch/$key
  mkdir "$folder"
  printf 'Hi' >"$folder/report.txt"
  # The window outlives the program so that its contents can be read.
  command=$(printf '%q ' cd "$folder")"&& $(printf '%q ' "${emulator[@]}" "$exe" report.txt)"
  command+="; echo \$? >status; exec sleep 600"
  tmux -S "$socket" new-session -d -s "$key" -x 80 -y 24 "$command"

  wait_for 600 "$folder/report.enc" || fail "$key: no report.enc; the window shows: $(tmux -S "$socket" capture-pane -p -t "$key")"
  sleep 1
  [ ! -e "$folder/status" ] || fail "$key: ended without waiting for a key"
  encoded=$(od -An -tx1 "$folder/report.enc" | tr -d ' \n')
  [ "$encoded" = 545854b796 ] || fail "$key: report.enc holds $encoded"

  tty=$(tmux -S "$socket" display-message -p -t "$key" '#{pane_tty}')
  wait_for_raw_mode 300 "$tty" || fail "$key: the console never began reading keys (stty: $(stty -F "$tty" 2>&1))"
  tmux -S "$socket" send-keys -t "$key" "$key"
  wait_for 300 "$folder/status" || fail "$key: the key did not end the pause"
  [ "$(cat "$folder/status")" = 0 ] || fail "$key: exit status $(cat "$folder/status")"
  shown=$(tmux -S "$socket" capture-pane -p -t "$key" | tr -d ' \n')
  [ -z "$shown" ] || fail "$key: the window shows: $shown"
  tmux -S "$socket" kill-session -t "$key"
  echo "$key: waited, ended with status 0, printed nothing"
done
