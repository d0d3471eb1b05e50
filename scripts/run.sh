#!/usr/bin/env bash
# Builds flipenc when needed and runs it on the file named.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

need_build_packages tool
build=$FLIPENC_ROOT/build/tool
cd "$FLIPENC_ROOT"
# Configured once; after that `cmake --build` configures again only when a
# CMake file changed. What it shows of an up-to-date tree ("Built target")
# is left out, so that a run with nothing to build prints nothing.
if [ ! -f "$build/Makefile" ]; then
  say "building flipenc, about a minute the first time"
  cmake --preset tool
  announced=1
fi
cmake --build --preset tool -j "$(nproc)" | while IFS= read -r line; do
  [[ $line == *"] Built target "* ]] && continue
  if [ -z "${announced:-}" ]; then
    say "building flipenc"
    announced=1
  fi
  printf '%s\n' "$line"
done
cd - >/dev/null
exec "$build/flipenc" "$@"
