# Shared by the project's scripts: package checks and small helpers.
# shellcheck shell=bash

FLIPENC_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FLIPENC_APT_UPDATED=${FLIPENC_APT_UPDATED:-}
# The status of a script that cannot run for this user (packages missing, no
# root): test.sh reports such a stage as skipped, and fails at the end.
FLIPENC_SKIPPED=77

say() { printf '== %s\n' "$*"; }
die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}
# Ends a script that cannot run for this user, saying why.
cannot_run() {
  printf 'cannot run: %s\n' "$*" >&2
  exit "$FLIPENC_SKIPPED"
}

# Prints the packages of the named builds' lists in scripts/packages, the
# lists they take in with @ included.
list_packages() {
  local name line word
  for name in "$@"; do
    line=$(sed -n "s/^${name}[[:space:]]\+//p" "$FLIPENC_ROOT/scripts/packages")
    [ -n "$line" ] || die "no package list '$name' in scripts/packages"
    for word in $line; do
      case $word in
        @*) list_packages "${word#@}" ;;
        *) echo "$word" ;;
      esac
    done
  done
}

# list_packages, each package once.
build_packages() {
  list_packages "$@" | awk '!seen[$0]++'
  return "${PIPESTATUS[0]}"
}

# Prints those of the named Debian packages that are not installed. A package
# whose triggers are still pending (or awaited) is installed and configured:
# only the triggers of other packages are left to run.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^[ih][iWt]' || echo "$p"
  done
}

# Installs the named Debian packages when they are missing: with apt-get as
# root; another user gets them named and the script ends, as one that cannot
# run.
need_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" != 0 ]; then
    cannot_run "missing packages: ${missing[*]} (as root: apt-get install ${missing[*]})"
  fi
  say "installing ${missing[*]}"
  # Other package managers may hold the lock for a while: wait for it.
  local apt=(apt-get -q -o DPkg::Lock::Timeout=600)
  if [ -z "$FLIPENC_APT_UPDATED" ]; then
    "${apt[@]}" update >/dev/null || die "apt-get update failed"
    FLIPENC_APT_UPDATED=1
    export FLIPENC_APT_UPDATED
  fi
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >/dev/null ||
    die "apt-get install ${missing[*]} failed"
}

# With FLIPENC_BUILD_ONLY set, ends a stage once it has built what it builds:
# the fresh-machine stage proves each stage's package list so.
end_if_build_only() {
  [ -n "${FLIPENC_BUILD_ONLY:-}" ] || return 0
  say "built; FLIPENC_BUILD_ONLY ends the stage here"
  exit 0
}

# need_packages for the named builds' lists in scripts/packages.
need_build_packages() {
  local packages
  packages=$(build_packages "$@") || exit 1
  # shellcheck disable=SC2086 # one package a word
  need_packages $packages
}

# Copies the tracked files of the checkout, uncommitted changes to them
# included, into DEST: a clean tree to build from. Git keeps only the
# executable bit, so the modes that a checkout got from its umask are
# evened out.
copy_tracked_files() {
  mkdir -p "$1"
  (cd "$FLIPENC_ROOT" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$1"
  chmod -R u=rwX,go=rX "$1"
}

# Fails when a test of the CMake build in DIR carries none of the labels
# unit, e2e and slow: the quick loop and the package's build choose tests by
# label, so an unlabelled test would silently run nowhere.
check_test_labels() {
  local unlabelled
  unlabelled=$(ctest --test-dir "$1" -N -LE '^(unit|e2e|slow)$' | sed -n 's/^ *Test *#[0-9]*: *//p')
  [ -z "$unlabelled" ] || die "tests without a label (unit, e2e or slow) in $1:" $unlabelled
}
