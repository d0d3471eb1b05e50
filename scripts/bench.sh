#!/usr/bin/env bash
# Builds flipenc with the package preset (build/package/flipenc, the binary
# that the .deb ships) and runs the speed benchmark: flipenc encode and
# decode against dd, tr and perl on a random file in a RAM-backed folder,
# with every output checked.
#
#   scripts/bench.sh            1 GiB, 7 rounds after 1 warm-up round
#   scripts/bench.sh 256M       another size
#   scripts/bench.sh --big      one 5 GiB (sparse) file, encoded and decoded whole, 3 rounds
#   scripts/bench.sh --help     every option of bench/run.py
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$FLIPENC_ROOT"

need_build_packages bench
cmake --preset package >/dev/null
cmake --build --preset package --target flipenc -j 2 >/dev/null
exec python3 bench/run.py --exe build/package/flipenc "$@"
