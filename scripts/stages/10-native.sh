#!/usr/bin/env bash
# The native build, warnings as errors, and its unit and end-to-end tests.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$FLIPENC_ROOT"

need_packages cmake make g++ libgtest-dev libgmock-dev librsvg2-bin clang-format
say "checking the C++ formatting"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)"
ctest --preset ci -j "$(nproc)"
