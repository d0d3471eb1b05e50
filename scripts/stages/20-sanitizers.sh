#!/usr/bin/env bash
# The whole native suite again, built and run under AddressSanitizer and
# UndefinedBehaviorSanitizer: the unit tests and every end-to-end run of the
# instrumented tool. Any report fails the run.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$FLIPENC_ROOT"

need_build_packages asan
cmake --preset asan >/dev/null
if [ -n "${FLIPENC_BUILD_ONLY:-}" ]; then
  # The sources and the list are stage 10's: one instrumented test program,
  # linked with the sanitizer runtimes, shows that nothing more is needed.
  cmake --build --preset asan -j "$(nproc)" --target names_test
fi
end_if_build_only
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan -j "$(nproc)"
