#!/usr/bin/env bash
# Builds flipenc when needed and runs it on the file named.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

need_packages cmake make g++
(cd "$FLIPENC_ROOT" && cmake --preset tool >/dev/null && cmake --build --preset tool -j "$(nproc)" >/dev/null)
exec "$FLIPENC_ROOT/build/tool/flipenc" "$@"
