#!/usr/bin/env bash
# The native build, warnings as errors, and its unit and end-to-end tests.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$FLIPENC_ROOT"

need_build_packages native
say "checking the C++ formatting"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
cmake --preset ci >/dev/null
if [ -n "${FLIPENC_BUILD_ONLY:-}" ]; then
  # One target per toolchain proves the list: the tool and one end-to-end
  # test program (GoogleTest, the shared test support, libutil, libacl).
  cmake --build --preset ci -j "$(nproc)" --target flipenc console_e2e_test
  end_if_build_only
fi
cmake --build --preset ci -j "$(nproc)"

# The POSIX file body as the BSDs and macOS build it, without the Linux-only
# parts (unnamed files, O_PATH, early writeback, attributes, libacl): it must
# compile, and its named staging pass its own tests.
say "building the POSIX files without the Linux-only parts"
cmake -S . -B build/portable -DCMAKE_BUILD_TYPE=Release -DFLIPENC_WERROR=ON \
  -DFLIPENC_PORTABLE_POSIX=ON >/dev/null
cmake --build build/portable -j "$(nproc)" --target flipenc file_system_posix_test

check_test_labels build/ci
ctest --preset ci -j "$(nproc)"
build/portable/tests/file_system_posix_test --gtest_brief=1 --gtest_filter='Staging/*'
