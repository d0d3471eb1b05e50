#!/usr/bin/env bash
# The README's set-up promise on new Debian 12 systems (minbase and git, made
# with mmdebstrap), each a chroot with /dev, /dev/pts, /proc and /sys, holding
# a clone of the commit checked out here:
# - run.sh as another user names the packages it lacks and builds nothing;
# - run.sh as root installs them, builds, writes the right .enc, then waits
#   in a pseudo-terminal until a key ends it with status 0;
# - every other stage that calls end_if_build_only, each on a system of its
#   own with FLIPENC_BUILD_ONLY=1, installs its list from scripts/packages and
#   builds what it builds.
# The base system is made once per run (or taken from FLIPENC_FRESH_BASE, a
# tarball from the same mmdebstrap command) and unpacked for each check; the
# packages downloaded are shared between the checks. The mounts live in a
# mount namespace of their own where one can be made, so that none outlives
# the stage; the exit trap takes them down in any case.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$FLIPENC_ROOT"

[ "$(id -u)" = 0 ] || cannot_run "new systems need root (mmdebstrap, chroot and mounts)"
need_build_packages fresh
# Inside a chroot, where / is no mount point, no private mount namespace can
# be made: the exit trap alone then takes the mounts down.
if [ -z "${FLIPENC_FRESH_NAMESPACE:-}" ] && unshare --mount --propagation private true 2>/dev/null; then
  FLIPENC_FRESH_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

mirror=${FLIPENC_DEBIAN_MIRROR:-http://deb.debian.org/debian}
commit=$(git rev-parse HEAD)
this_stage=${0##*/}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/flipenc-fresh.XXXXXX")
root=

# Ends every process still running in ROOT, unmounts what is mounted in it
# and removes it, without ever crossing into another file system.
drop_system() {
  local dir=$1 proc mounts
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$dir" ] && kill -KILL "${proc#/proc/}" 2>/dev/null
  done
  mounts=$(findmnt -rno TARGET | grep -F "$dir/" | sort -r) || true
  [ -z "$mounts" ] || xargs -r -d '\n' umount -l <<<"$mounts"
  if findmnt -rno TARGET | grep -qF "$dir/"; then
    printf 'error: still mounted in %s, left in place\n' "$dir" >&2
    return 1
  fi
  rm -rf --one-file-system "$dir"
}
cleanup() {
  local dir status=0
  for dir in "$work"/system-*; do
    [ -d "$dir" ] && { drop_system "$dir" || status=1; }
  done
  [ $status != 0 ] || rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# A new system in $root from the base tarball, its mounts made, with a clone
# of the commit under test in /root/flipenc.
new_system() {
  root=$work/system-$1
  mkdir "$root"
  tar -C "$root" --numeric-owner -xpf "$base"
  cat /etc/resolv.conf >"$root/etc/resolv.conf"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --bind "$work/archives" "$root/var/cache/apt/archives"
  chown "$(in_system id -u _apt)" "$work/archives/partial"
  clone_into "$root/root/flipenc"
}
clone_into() {
  git clone -q --no-local --no-checkout "$FLIPENC_ROOT" "$1"
  git -C "$1" checkout -q --detach "$commit"
}
# Runs a command in the system as root, or as USER with --userspec=USER,
# with a clean environment.
in_system() {
  local as_user=() home=/root
  if [[ ${1:-} == --userspec=* ]]; then
    as_user=("$1")
    home=/home/${1#--userspec=}
    home=${home%%:*}
    shift
  fi
  chroot "${as_user[@]}" "$root" /usr/bin/env -i HOME="$home" LANG=C.UTF-8 TERM=xterm \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
fail() {
  [ -f "${log:-}" ] && tail -n 60 "$log" >&2
  die "$*"
}
seconds_since() { echo $(($(date +%s) - $1)); }

# The input holds every byte value, ascending; its encoded copy is the
# header, then every value descending.
all_bytes() {
  local i
  for i in $(seq "$1" "$2" "$3"); do
    # shellcheck disable=SC2059 # the format is the byte
    printf "\\$(printf %03o "$i")"
  done
}

check_run_as_user() {
  local user=tester dir=/home/tester/flipenc status=0 wanted missing
  in_system useradd -m "$user"
  clone_into "$root$dir"
  chown -R "$(in_system id -u $user):$(in_system id -g $user)" "$root$dir"
  printf 'text\n' >"$root/tmp/user.txt"
  log=$work/run-as-user.log
  in_system --userspec="$user:$user" timeout 60 bash -c "cd $dir && scripts/run.sh /tmp/user.txt" \
    >"$log" 2>&1 || status=$?
  [ $status = "$FLIPENC_SKIPPED" ] || fail "run.sh as $user ended with status $status, not $FLIPENC_SKIPPED"
  wanted=$(build_packages tool | tr '\n' ' ')
  missing=$(sed -n 's/.*missing packages: \([^(]*\) (.*/\1/p' "$log")
  [ "$missing " = "$wanted" ] || fail "run.sh as $user named '$missing', not '${wanted% }'"
  [ ! -e "$root$dir/build" ] || fail "run.sh as $user built in $dir/build"
  [ ! -e "$root/tmp/user.enc" ] || fail "run.sh as $user wrote an output"
  say "run.sh as another user named ${wanted% } and built nothing (status $status)"
}

check_run_as_root() {
  local dir=/root/flipenc pid status=0 waited=0
  all_bytes 0 1 255 >"$root/tmp/small.txt"
  { printf TXT && all_bytes 255 -1 0; } >"$work/expected.enc"
  mkfifo "$root/tmp/keys"
  log=$work/run-as-root.log
  in_system script -qfec "cd $dir && scripts/run.sh /tmp/small.txt" /dev/null \
    <"$root/tmp/keys" >"$log" 2>&1 &
  pid=$!
  exec 3>"$root/tmp/keys"
  # Installing and building take minutes; the output appears at the end.
  while [ ! -e "$root/tmp/small.enc" ]; do
    kill -0 $pid 2>/dev/null || fail "run.sh as root ended without writing /tmp/small.enc"
    [ $waited -lt 1800 ] || fail "run.sh as root wrote nothing in $waited s"
    sleep 1
    waited=$((waited + 1))
  done
  cmp "$root/tmp/small.enc" "$work/expected.enc" || fail "run.sh as root wrote a wrong /tmp/small.enc"
  grep -q '^== building flipenc, about a minute the first time' "$log" ||
    fail "run.sh as root did not say that it builds"
  sleep 2
  kill -0 $pid 2>/dev/null || fail "run.sh as root ended without waiting for a key"
  printf x >&3
  for waited in $(seq 50); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.2
  done
  kill -0 $pid 2>/dev/null && fail "run.sh as root still waits after a key"
  wait $pid || status=$?
  exec 3>&-
  [ $status = 0 ] || fail "run.sh as root ended with status $status after a key"
  say "run.sh as root installed, built, wrote the right .enc, waited for a key and ended with status 0"
}

check_stage() {
  local stage=$1 status=0
  log=$work/$stage.log
  in_system bash -c "cd /root/flipenc && FLIPENC_BUILD_ONLY=1 bash scripts/stages/$stage" >"$log" 2>&1 ||
    status=$?
  [ $status = 0 ] || fail "stage $stage did not build on a new system (status $status): its list in scripts/packages lacks a package"
}

mkdir -p "$work/archives/partial"
started=$(date +%s)
base=${FLIPENC_FRESH_BASE:-}
if [ -z "$base" ]; then
  base=$work/base.tar
  log=$work/mmdebstrap.log
  mmdebstrap --variant=minbase --include=git bookworm "$base" "$mirror" >"$log" 2>&1 ||
    fail "mmdebstrap failed"
  say "made a Debian 12 minbase system with git ($(seconds_since "$started") s)"
fi

started=$(date +%s)
new_system run
check_run_as_user
check_run_as_root
drop_system "$root"
say "run.sh checked on a new system ($(seconds_since "$started") s)"

for stage in scripts/stages/*.sh; do
  stage=${stage##*/}
  [ "$stage" != "$this_stage" ] || continue
  # A whole stage on a new system could take long: a stage takes part by
  # saying where its build ends.
  if ! grep -q '^end_if_build_only$' "scripts/stages/$stage"; then
    say "stage $stage has no end_if_build_only: its list is not checked on a new system"
    continue
  fi
  started=$(date +%s)
  new_system "${stage%.sh}"
  check_stage "$stage"
  drop_system "$root"
  say "stage $stage built on a new system ($(seconds_since "$started") s)"
done
