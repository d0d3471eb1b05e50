#!/usr/bin/env bash
# The packages: the .deb from the `package` preset, checked by unpacking it
# and running the binary it holds, and by lintian; the Windows .zip and the
# per-user installer (.msi) from the Windows build of stage 30 (needed in CI,
# skipped elsewhere when that build is absent), the installer checked under
# Wine in a prefix of its own.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$FLIPENC_ROOT"

need_build_packages package

build=build/package
cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)"
rm -f "$build"/flipenc_*.deb
cpack --preset package >/dev/null
bash tests/packaging/check_deb.sh "$build"

# Errors fail the stage; warnings and notes are shown.
say "lintian"
lintian --display-info --fail-on error "$build"/flipenc_*.deb
# The Windows build is another stage's.
end_if_build_only

windows=build/windows
if [ -f "$windows/flipenc.exe" ] && [ -f "$windows/CPackConfig.cmake" ]; then
  need_build_packages windows-package
  rm -f "$windows"/flipenc-*-win64.zip "$windows"/flipenc-*-win64.msi
  # Configured again so that a build made before wixl was installed packs
  # the installer too.
  cmake --preset windows >/dev/null
  cpack --preset windows >/dev/null
  bash tests/packaging/check_zip.sh "$windows"
  python3 tests/packaging/check_msi.py "$windows"
elif [ "${CI:-}" = true ]; then
  die "no Windows build in $windows to pack (stage 30-windows makes it)"
else
  say "no Windows build configured with packaging in $windows: the .zip and the .msi are not made (run scripts/stages/30-windows.sh first)"
fi
