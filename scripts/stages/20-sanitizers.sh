#!/usr/bin/env bash
# The whole native suite again, built and run under AddressSanitizer and
# UndefinedBehaviorSanitizer: the unit tests and every end-to-end run of the
# instrumented tool. Any report fails the run.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$FLIPENC_ROOT"

need_build_packages asan
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$(nproc)"
end_if_build_only
ctest --preset asan -j "$(nproc)"
