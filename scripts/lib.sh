# Shared by the project's scripts: package checks and small helpers.
# shellcheck shell=bash

FLIPENC_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FLIPENC_APT_UPDATED=${FLIPENC_APT_UPDATED:-}

say() { printf '== %s\n' "$*"; }
die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

# Prints those of the named Debian packages that are not installed.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

# Installs the named Debian packages when they are missing: with apt-get as
# root, otherwise it names them and stops.
need_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" != 0 ]; then
    die "missing packages: ${missing[*]} (install them with: sudo apt-get install ${missing[*]})"
  fi
  say "installing ${missing[*]}"
  if [ -z "$FLIPENC_APT_UPDATED" ]; then
    apt-get update -q >/dev/null || die "apt-get update failed"
    FLIPENC_APT_UPDATED=1
    export FLIPENC_APT_UPDATED
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null ||
    die "apt-get install ${missing[*]} failed"
}
