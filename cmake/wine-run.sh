#!/bin/sh
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM [ARGUMENTS...]
# PREFIX is the Wine prefix to use, made on first use. Wine's own messages are
# silenced so that the program's output is all that shows.
set -eu
prefix=$1
shift
WINEPREFIX=$prefix
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
wine=${FLIPENC_WINE:-/usr/lib/wine/wine64}
if [ ! -x "$wine" ]; then
  echo "wine-run.sh: no Wine at $wine (Debian package wine64)" >&2
  exit 127
fi
# Making a prefix prints progress and takes seconds; do it once, alone, even
# when several tests start together.
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] ||
    { "$1" wineboot -i && "$(dirname "$1")/wineserver" -w; } >/dev/null 2>&1' sh "$wine"
fi
# The first program of a Wine session starts Wine's own services, which keep
# that program's standard output and error open until the session ends; a
# caller reading them to their end would wait for that. Start the session
# with a throwaway program instead, and keep it a while for the next run.
"$(dirname "$wine")/wineserver" -p60 >/dev/null 2>&1 || true
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
exec "$wine" "$@"
