#!/usr/bin/env bash
# The README's set-up promise on new Debian 12 systems (minbase and git, made
# with mmdebstrap from this machine's own apt sources), each a chroot with
# /dev, /dev/pts, /proc and /sys, holding a clone of the commit checked out:
# - run.sh as another user names the packages it lacks and builds nothing;
# - run.sh as root installs them, builds, writes the right .enc, then waits
#   in a pseudo-terminal until a key ends it with status 0;
# - every other stage that calls end_if_build_only, with FLIPENC_BUILD_ONLY=1,
#   installs its list from scripts/packages and builds what it builds (one
#   target per toolchain);
# - and, beside them, stage 50 whole on a new Debian 13 system (below).
# A list is proven when its stage builds on a system that holds the new
# system's packages and that list's, nothing more. Lists that take in one
# another share a system: a stage whose list holds the list of the stage
# before it runs next on the same system (installing the larger list on top
# of the smaller one gives the same packages as installing it alone), so
# that no package is installed twice. Two such systems are checked at once.
# The base system is made once per run (or taken from FLIPENC_FRESH_BASE, a
# tarball from the same mmdebstrap command); packages come from this
# machine's package cache where it has them, else are downloaded once per
# system. The mounts live in a mount namespace of their own where one can be
# made, so that none outlives the stage; the exit trap takes them down in
# any case. It runs last: by then the earlier stages have put every list's
# packages into this machine's package cache.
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
  local dir status=0 job
  for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for dir in "$work"/system-*; do
    [ -d "$dir" ] && { drop_system "$dir" || status=1; }
  done
  [ $status != 0 ] || rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# A new system in $root from the base tarball, its mounts made, with a clone
# of the commit under test in /root/flipenc. Its package cache starts with
# this machine's packages (hard links where they can be); dpkg skips the
# flushes that only guard against a power cut, which cannot change what is
# installed.
new_system() {
  root=$work/system-$1
  mkdir "$root"
  tar -C "$root" --numeric-owner -xpf "$base"
  cat /etc/resolv.conf >"$root/etc/resolv.conf"
  # Faster installs that install the same packages: no flushes that only
  # guard against a power cut, no documentation, manuals or translations
  # (no build reads them), no manual index rebuilt after each install.
  printf '%s\n' force-unsafe-io path-exclude=/usr/share/doc/* path-exclude=/usr/share/man/* \
    path-exclude=/usr/share/info/* path-exclude=/usr/share/locale/* \
    >"$root/etc/dpkg/dpkg.cfg.d/flipenc-check"
  echo 'man-db man-db/auto-update boolean false' | in_system debconf-set-selections
  local archives=$work/archives-$1
  mkdir -p "$archives/partial"
  sh "$work/link-cached-packages" "$archives" "$work/packages"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --bind "$archives" "$root/var/cache/apt/archives"
  chown "$(in_system id -u _apt)" "$archives/partial"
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
  local stage=$1 status=0 started=$SECONDS
  log=$work/$stage.log
  in_system bash -c "cd /root/flipenc && FLIPENC_BUILD_ONLY=1 bash scripts/stages/$stage" >"$log" 2>&1 ||
    status=$?
  [ $status = 0 ] || fail "stage $stage did not build on a new system (status $status): its list in scripts/packages lacks a package"
  say "stage $stage built on a new system ($((SECONDS - started)) s)"
}

# The list that a stage installs before its build ends: its first
# need_build_packages.
stage_list() { sed -n 's/^need_build_packages \([a-z-]*\)$/\1/p' "scripts/stages/$1" | head -n1; }
# Whether every package of list $1 is in list $2.
list_within() { [ -z "$(comm -23 <(build_packages "$1" | sort) <(build_packages "$2" | sort))" ]; }

# The systems to check, each a line of checks run in order on one new
# system: "run.sh" (the run.sh checks, list tool), then stages. Every stage
# that says where its build ends goes on the first system whose last list
# its own list holds, smaller lists first, else on a new system.
plan_systems() {
  local stage list i placed
  local -a stages=()
  lasts=(tool)
  systems=(run.sh)
  for stage in scripts/stages/*.sh; do
    stage=${stage##*/}
    [ "$stage" != "$this_stage" ] || continue
    if ! grep -q '^[[:space:]]*end_if_build_only$' "scripts/stages/$stage"; then
      say "stage $stage has no end_if_build_only: its list is not checked on a new system"
      continue
    fi
    list=$(stage_list "$stage")
    [ -n "$list" ] || die "stage $stage names no list (need_build_packages NAME)"
    stages+=("$(build_packages "$list" | wc -l) $stage $list")
  done
  while read -r _ stage list; do
    placed=false
    for i in "${!systems[@]}"; do
      if list_within "${lasts[i]}" "$list"; then
        systems[i]+=" $stage"
        lasts[i]=$list
        placed=true
        break
      fi
    done
    $placed || {
      systems+=("$stage")
      lasts+=("$list")
    }
  done < <(printf '%s\n' "${stages[@]}" | sort -n)
}

# Checks one planned system, its checks in order, and takes it down.
check_system() {
  local number=$1 check
  new_system "$number"
  for check in $2; do
    case $check in
      run.sh)
        check_run_as_user
        check_run_as_root
        ;;
      *) check_stage "$check" ;;
    esac
  done
  drop_system "$root"
}

# The packages that this machine has downloaded already go into a new
# system's package cache as hard links (none where the cache is on another
# file system), so that only the others are fetched: from this machine's
# cache for the base system, then from the stage's own cache ($work/packages,
# below), which holds every package of every list.
cat >"$work/link-cached-packages" <<'EOF'
mkdir -p "$1" && find "${2:-/var/cache/apt/archives}" -maxdepth 1 -name '*.deb' -exec cp -l -t "$1" {} + 2>/dev/null || true
EOF

# The packages come from where this machine's apt takes them: each of its
# sources files is pasted into the new system's sources.
apt_sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] && grep -qv '^[[:space:]]*\(#.*\)\?$' "$file" && apt_sources+=("$file")
done
[ ${#apt_sources[@]} -gt 0 ] || die "this machine's apt has no sources to make a new system from"

# --- Debian 13 ---------------------------------------------------------------
# The package on Debian 13 too: stage 50 whole (the package built with its
# unit suites, check_deb, hardening, blhc, lintian failing on the same tags
# as on Debian 12, the autopkgtest) on a new Debian 13 system, made with the
# package list's packages from this machine's apt sources, each of its
# suites of this release renamed to the next (bookworm-updates to
# trixie-updates and so on). It runs beside the Debian 12 systems; its
# lines come at the end.
next_release=trixie
this_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$this_release" ] || die "/etc/os-release names no release"
mapfile -t next_sources < <(apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' \
  'Created-By: Packages' | awk -v from="$this_release" -v to="$next_release" '
    $1 == "deb" && ($3 == from || index($3, from "-") == 1) {
      $3 = to substr($3, length(from) + 1)
      key = $1 " " $2 " " $3
      if (!(key in components)) order[++n] = key
      if (index(components[key] " ", " " $4 " ") == 0) components[key] = components[key] " " $4
    }
    END { for (i = 1; i <= n; i++) print order[i] components[order[i]] }')
[ ${#next_sources[@]} -gt 0 ] || die "this machine's apt has no $this_release sources to take $next_release from"
check_next_release() {
  local started=$SECONDS packages
  root=$work/system-$next_release
  log=$work/$next_release-mmdebstrap.log
  packages=$(build_packages package | paste -sd, -)
  # The same faster installs as the Debian 12 systems'; no build or check
  # reads the other packages' documentation.
  mmdebstrap --variant=minbase --include="git,$packages" --dpkgopt=force-unsafe-io \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    "$next_release" "$root" "${next_sources[@]}" >"$log" 2>&1 ||
    fail "mmdebstrap could not make a Debian 13 system with the package list"
  say "Debian 13: a new system with the package list ($((SECONDS - started)) s)"
  cat /etc/resolv.conf >"$root/etc/resolv.conf"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  clone_into "$root/root/flipenc"
  log=$work/$next_release-packages.log
  in_system bash -c "cd /root/flipenc && bash scripts/stages/50-packages.sh" >"$log" 2>&1 ||
    fail "stage 50-packages failed on Debian 13"
  grep -q '^check_deb: .* passed' "$log" || fail "stage 50-packages on Debian 13 did not check the .deb"
  grep -E '^(== |check_deb: |[EWIP]: )' "$log"
  grep -h 'tests passed' "$root"/root/flipenc/build/debian/*/build.log ||
    fail "the unit suites did not run in the package's build on Debian 13"
  say "Debian 13: the package built, tested and checked ($((SECONDS - started)) s)"
  drop_system "$root"
}
check_next_release >"$work/next-release.out" 2>&1 &
next_release_pid=$!

started=$(date +%s)
base=${FLIPENC_FRESH_BASE:-}
if [ -z "$base" ]; then
  base=$work/base.tar
  log=$work/mmdebstrap.log
  mmdebstrap --variant=minbase --include=git \
    --setup-hook="sh '$work/link-cached-packages' \"\$1/var/cache/apt/archives\"" \
    bookworm "$base" "${apt_sources[@]}" >"$log" 2>&1 || fail "mmdebstrap failed"
  say "made a Debian 12 minbase system with git ($(seconds_since "$started") s)"
fi

plan_systems
# The system that installs the most packages starts first (installing takes
# most of a system's time: 90 to 1100 packages a list), so that the two
# lines of systems end close together. apt counts them against the base
# system's package database.
tar -C "$work" -xpf "$base" ./var/lib/dpkg/status
packages_onto_base() {
  # shellcheck disable=SC2046 # one package a word
  apt-get -s -o Dir::State::status="$work/var/lib/dpkg/status" install $(build_packages "$1") 2>/dev/null |
    grep -c '^Inst ' || true
}
mapfile -t order < <(for i in "${!systems[@]}"; do
  echo "$(packages_onto_base "${lasts[i]}") $i"
done | sort -rn | cut -d' ' -f2)
# Every package that the systems install is downloaded once, into the
# stage's own cache, instead of once per system: what apt would install on
# the base system for all the lists together, less what this machine has.
sh "$work/link-cached-packages" "$work/packages"
mkdir -p "$work/packages/partial"
log=$work/download.log
# shellcheck disable=SC2046 # one package a word
apt-get -q -y --download-only -o Debug::NoLocking=1 -o APT::Sandbox::User=root \
  -o Dir::State::status="$work/var/lib/dpkg/status" -o Dir::Cache::archives="$work/packages" \
  install $(for list in "${lasts[@]}"; do build_packages "$list"; done | sort -u) >"$log" 2>&1 ||
  fail "the lists' packages could not be downloaded"
say "every list's packages at hand ($(seconds_since "$started") s)"
# At most two systems at a time, each with its own log; the first failure
# shows its log and ends the stage. Each wait is for one of these systems
# alone (running: process to system), not for the Debian 13 check beside.
status=0
declare -A running=()
wait_for_a_system() {
  local pid result=0
  wait -n -p pid "${!running[@]}" || result=$?
  unset "running[$pid]"
  return $result
}
for number in "${order[@]}"; do
  if [ ${#running[@]} -ge 2 ]; then
    wait_for_a_system || status=1
    [ $status = 0 ] || break
  fi
  say "system $number: ${systems[number]}"
  check_system "$number" "${systems[number]}" >"$work/system-$number.out" 2>&1 &
  running[$!]=$number
done
while [ ${#running[@]} -gt 0 ] && [ $status = 0 ]; do
  wait_for_a_system || status=1
done
if [ $status = 0 ] && [ -n "$next_release_pid" ]; then
  wait "$next_release_pid" || status=2
fi
# After a failure the systems still being checked are ended (cleanup takes
# them down).
[ $status = 0 ] || for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
wait || true
for number in "${!systems[@]}"; do
  [ -f "$work/system-$number.out" ] && sed "s/^/[system $number] /" "$work/system-$number.out"
done
[ -f "$work/next-release.out" ] && sed "s/^/[Debian 13] /" "$work/next-release.out"
case $status in
  0) ;;
  2) die "the package failed on Debian 13 (its lines above)" ;;
  *) die "a package list failed on a new system (its lines above)" ;;
esac
say "every list proven on a new system, and the package on Debian 13, in $(seconds_since "$started") s"
