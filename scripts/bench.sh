#!/usr/bin/env bash
# Builds the release flipenc (build/bench) and runs the speed benchmark:
# flipenc encode and decode against dd, tr and perl on a random file in a
# RAM-backed folder, with every output checked.
#
#   scripts/bench.sh            1 GiB, 5 rounds
#   scripts/bench.sh 256M       another size
#   scripts/bench.sh --big      one 5 GiB (sparse) file, encoded and decoded whole
#   scripts/bench.sh --help     every option of bench/run.py
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$FLIPENC_ROOT"

need_packages cmake make g++ python3 perl coreutils time
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFLIPENC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target flipenc -j 2 >/dev/null
exec python3 bench/run.py --exe "$build/flipenc" "$@"
