#!/usr/bin/env bash
# Builds flipenc as the Debian package builds it (build/bench/flipenc: CMake's
# build type None with the flags, hardening included, that dpkg-buildflags
# gives under debian/rules) and runs the speed benchmark: flipenc encode and
# decode against dd, tr and perl on a random file in a RAM-backed folder,
# with every output checked; or (--small) what a durable output costs for a
# small file on a disk.
#
#   scripts/bench.sh            1 GiB, 7 rounds after 1 warm-up round
#   scripts/bench.sh 256M       another size
#   scripts/bench.sh --big      one 5 GiB (sparse) file, encoded and decoded whole, 3 rounds
#   scripts/bench.sh --small    a 4 KiB file on a disk (/var/tmp): the durable output
#                               against cp and dd conv=fsync, 31 rounds
#   scripts/bench.sh --help     every option of bench/run.py
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$FLIPENC_ROOT"

need_build_packages bench
# One of dpkg-buildflags' values as debian/rules sets it up.
package_flags() {
  printf 'include debian/rules\nflipenc-flags:\n\t@dpkg-buildflags --get %s\n' "$1" |
    make -s -f - flipenc-flags
}
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=None -DFLIPENC_BUILD_TESTS=OFF -DFLIPENC_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$(package_flags CXXFLAGS) $(package_flags CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(package_flags LDFLAGS)" >/dev/null
cmake --build build/bench --target flipenc -j 2 >/dev/null
exec python3 bench/run.py --exe build/bench/flipenc "$@"
