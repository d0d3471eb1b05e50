#!/usr/bin/env bash
# Checks a flipenc .deb: its control fields, that it holds the binary, the
# man page, the desktop entry, the icons, the README, the licence as a
# machine-readable copyright file and the changelog, and that the binary
# unpacked from it (dpkg-deb -x into a temporary root) encodes and decodes a
# file. With the CMake build folder that the package was built in, also
# checks that `cmake --install` lays out the same files. Also asks, as a
# desktop would, that no use of flipenc from a desktop makes it what opens a
# file (check_desktop.sh), and composes the AppStream catalogue that
# software centres read.
#   check_deb.sh DEB [CMAKE_BUILD_DIR]
set -euo pipefail

deb=$(realpath "$1")
build_dir=${2:+$(cd "$2" && pwd)}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
fail() {
  printf 'check_deb: %s\n' "$*" >&2
  exit 1
}
[ -f "$deb" ] || fail "no package $deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
dpkg-deb -x "$deb" "$root"

# --- control fields ---------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = flipenc ] || fail "Package is '$(field Package)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)', not utils"
[ "$(field Architecture)" = "${FLIPENC_DEB_ARCH:-$(dpkg --print-architecture)}" ] ||
  fail "Architecture is '$(field Architecture)'"
# One version: the project's is the package's upstream version (the
# package's less its epoch and Debian revision).
project_version=$(sed -n 's/^project(flipenc VERSION \([^ )]*\).*/\1/p' "$source_dir/CMakeLists.txt")
upstream_version=$(field Version | sed 's/^[0-9]*://; s/-[^-]*$//')
[ "$upstream_version" = "$project_version" ] ||
  fail "the package is version $(field Version), the project (CMakeLists.txt) $project_version"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
  fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
[[ "${deb##*/}" == "flipenc_$(field Version)_$(field Architecture).deb" ]] ||
  fail "file name ${deb##*/} does not match its version and architecture"
depends=$(field Depends)
for lib in libc6 libstdc++6; do
  [[ ",$depends" == *", $lib "* || ",$depends" == *",$lib "* ]] || fail "Depends lacks $lib: '$depends'"
done
[ -n "$(field Description | sed -n 2p)" ] || fail "Description has no long text"

# --- files ------------------------------------------------------------------
bin=$root/usr/bin/flipenc
[ -x "$bin" ] || fail "no executable usr/bin/flipenc"
[ "$(od -An -c -N4 "$bin" | tr -d ' ')" = '177ELF' ] || fail "usr/bin/flipenc is not an ELF file"
man_page=$root/usr/share/man/man1/flipenc.1.gz
desktop=$root/usr/share/flipenc/flipenc.desktop
icons=$root/usr/share/icons/hicolor
docs=$root/usr/share/doc/flipenc
for f in "$man_page" "$desktop" "$icons/scalable/apps/flipenc.svg" "$docs/README.md.gz"; do
  [ -f "$f" ] || fail "missing ${f#"$root"/}"
done

# A PNG's width and height are the big-endian words at bytes 16 and 20.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $1*2^24+$2*2^16+$3*2^8+$4, $5*2^24+$6*2^16+$7*2^8+$8 }'; }
png_count=0
for png in "$icons"/*/apps/flipenc.png; do
  [ -f "$png" ] || break
  dir=${png%/apps/flipenc.png}
  size=${dir##*/}
  [ "$(od -An -tx1 -N8 "$png" | tr -d ' ')" = 89504e470d0a1a0a ] || fail "$size icon is not a PNG"
  [ "$(png_size "$png")" = "$size" ] || fail "$size icon is $(png_size "$png")"
  png_count=$((png_count + 1))
done
[ -f "$icons/32x32/apps/flipenc.png" ] || fail "no 32x32 PNG icon (found $png_count PNG sizes)"

# --- licence and changelog -------------------------------------------------
gzip -dc "$docs/README.md.gz" | cmp -s - "$source_dir/README.md" || fail "README.md.gz is not the README"
copyright=$docs/copyright
[ -f "$copyright" ] || fail "missing usr/share/doc/flipenc/copyright"
[ "$(head -n1 "$copyright")" = 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ] ||
  fail "the copyright file is not in the machine-readable format"
grep -qx 'Files: \*' "$copyright" || fail "the copyright file has no 'Files: *' paragraph"
grep -qx 'Copyright: [0-9-]* *The flipenc authors' "$copyright" ||
  fail "the copyright file does not name The flipenc authors"
grep -qx 'License: Expat' "$copyright" || fail "the copyright file does not give the MIT (Expat) licence"
# Its licence text, unfolded, is LICENSE's, word for word.
sed -n '/^License: Expat$/,/^$/{/^License:/d;/^$/d;s/^ //;s/^\.$//;p;}' "$copyright" >"$work/licence.deb"
sed '1,/^Copyright (c) /d' "$source_dir/LICENSE" | sed '1{/^$/d;}' >"$work/licence.source"
[ -s "$work/licence.source" ] || fail "found no licence text in LICENSE"
diff -u "$work/licence.source" "$work/licence.deb" || fail "the copyright file's licence text is not LICENSE's"

# The package's changelog is debian/changelog, as changelog.Debian.gz (the
# source package is not native); upstream keeps no changelog file of its own.
changelog=$docs/changelog.Debian.gz
[ -f "$changelog" ] || fail "missing usr/share/doc/flipenc/changelog.Debian.gz"
gzip -t "$changelog" || fail "changelog.Debian.gz is not gzip data"
# gzip -n: no file name and no time stamp, so that builds are reproducible.
[ "$(od -An -tx1 -j3 -N5 "$changelog" | tr -d ' ')" = 0000000000 ] ||
  fail "changelog.Debian.gz records a file name or a time stamp (compress it with gzip -n)"
changelog_version=$(gzip -dc "$changelog" | dpkg-parsechangelog -l - -S Version)
[ "$changelog_version" = "$(field Version)" ] ||
  fail "the changelog's newest entry is $changelog_version, the package is $(field Version)"

# --- desktop files ----------------------------------------------------------
# The launcher to copy to a desktop or a panel and drop files on.
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the launcher"
entry() { sed -n "s/^$1=//p" "$2"; }
[ "$(entry Type "$desktop")" = Application ] || fail "the launcher's Type is not Application"
[ "$(entry Terminal "$desktop")" = true ] || fail "the launcher does not run in a terminal"
read -r exec_program exec_arg <<<"$(entry Exec "$desktop")"
[ -x "$root/usr/bin/$exec_program" ] || fail "the launcher runs '$exec_program', which the package does not hold"
[ "$exec_arg" = %f ] || fail "the launcher takes '$exec_arg', not one file (%f)"
[ -z "$(entry MimeType "$desktop")" ] || fail "the launcher declares MimeType=$(entry MimeType "$desktop")"
# The context-menu entries: KDE's service menu and the file-manager action
# (PCManFM's) run it on one file a run in the system's terminal.
for menu in kio/servicemenus/flipenc.desktop file-manager/actions/flipenc.desktop; do
  [ -f "$root/usr/share/$menu" ] || fail "missing usr/share/$menu"
  [ "$(entry Exec "$root/usr/share/$menu")" = 'x-terminal-emulator -e flipenc %f' ] ||
    fail "$menu runs '$(entry Exec "$root/usr/share/$menu")'"
done
[ "$(entry MimeType "$root/usr/share/kio/servicemenus/flipenc.desktop")" = 'all/allfiles;' ] ||
  fail "the service menu is not offered for every file"
[ "$(entry MimeTypes "$root/usr/share/file-manager/actions/flipenc.desktop")" = 'all/allfiles;' ] ||
  fail "the file-manager action is not offered for every file"
# PCManFM labels an action with its Tooltip, where it has one, not its Name.
[ -z "$(entry Tooltip "$root/usr/share/file-manager/actions/flipenc.desktop")" ] ||
  fail "the file-manager action has a Tooltip, which PCManFM shows in place of its Name"
for f in "$desktop" "$root"/usr/share/kio/servicemenus/flipenc.desktop "$root"/usr/share/file-manager/actions/flipenc.desktop; do
  icon=$(entry Icon "$f")
  [ -f "$icons/scalable/apps/$icon.svg" ] || fail "${f#"$root"/} shows icon '$icon', which is not in the package"
done
# The .enc type, and what a desktop opens a file with after every route has
# been used once, asked of GLib with the package's files first in the data
# path.
[ -f "$root/usr/share/mime/packages/flipenc.xml" ] || fail "missing usr/share/mime/packages/flipenc.xml"
cp -a "$root/usr/share" "$work/share"
update-mime-database "$work/share/mime" >/dev/null 2>&1 || fail "update-mime-database rejects the package's MIME type"
bash "$source_dir/tests/packaging/check_desktop.sh" "$work/share" "$root/usr/bin" || fail "a desktop route makes flipenc an opener"

# --- AppStream --------------------------------------------------------------
# Software centres list the package: its metainfo is valid, a console
# program's with its binary (there is no application entry to launch), gives
# the package's version as its newest release, and a catalogue composed from
# the package holds it.
metainfo=$root/usr/share/metainfo/org.flipenc.flipenc.metainfo.xml
[ -f "$metainfo" ] || fail "missing ${metainfo#"$root"/}"
# flipenc has no public page, so the metainfo gives no homepage url. The
# validator of AppStream 1.0 and later (Debian 13 on) counts that as a
# warning, url-homepage-missing; exactly that issue is made informational
# there, every other one kept as it is. Earlier validators do not ask for a
# homepage, and reject the override of an issue they do not know.
validate=(appstreamcli validate --pedantic --no-net)
appstream_version=$(appstreamcli --version | sed -n 's/^AppStream version: *//p')
[ -n "$appstream_version" ] || fail "appstreamcli --version gives no version: $(appstreamcli --version)"
if dpkg --compare-versions "$appstream_version" ge 1.0; then
  validate+=(--override=url-homepage-missing=info)
fi
"${validate[@]}" "$metainfo" >"$work/appstream.txt" ||
  fail "appstreamcli rejects the metainfo: $(cat "$work/appstream.txt")"
grep -q '<component type="console-application">' "$metainfo" || fail "the metainfo is not a console application's"
grep -q '<binary>flipenc</binary>' "$metainfo" || fail "the metainfo does not provide the binary flipenc"
! grep -q '<launchable' "$metainfo" || fail "the metainfo names a launchable, which the package does not hold"
release=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -n1)
[ "$release" = "$upstream_version" ] || fail "the metainfo's newest release is '$release', the package $(field Version)"
appstreamcli compose --no-color --origin=flipenc --result-root="$work/catalogue" "$root" >"$work/compose.txt" 2>&1 ||
  fail "appstreamcli compose failed: $(cat "$work/compose.txt")"
gzip -dc "$work"/catalogue/usr/share/swcatalog/xml/flipenc.xml.gz 2>/dev/null | grep -q '<id>org.flipenc.flipenc</id>' ||
  fail "the composed catalogue does not list org.flipenc.flipenc: $(cat "$work/compose.txt")"

# --- man page ---------------------------------------------------------------
man_text=$work/man.txt
# In every locale: the C locale's ASCII device lacks every character
# outside ASCII, and groff warns for each one that it drops.
for locale in C C.UTF-8; do
  LC_ALL=$locale MANWIDTH=80 man --warnings -l "$man_page" >"$man_text" 2>"$work/man.err" ||
    fail "man cannot render the man page in the $locale locale"
  [ ! -s "$work/man.err" ] || fail "man warns in the $locale locale: $(cat "$work/man.err")"
done
long_lines=$(gzip -dc "$man_page" | LC_ALL=C awk 'length > 80 { print NR }' | tr '\n' ' ')
[ -z "$long_lines" ] || fail "man page source lines longer than 80 bytes: $long_lines"
mandoc -T lint -W warning "$man_page" || fail "mandoc finds faults in the man page"
[ "$(lexgrog "$man_page" | sed 's/^[^:]*: *//')" = '"flipenc - encode a file by complementing its bytes, or decode it back"' ] ||
  fail "whatis does not read the NAME line: $(lexgrog "$man_page")"
for section in SYNOPSIS DESCRIPTION 'FILE FORMAT' 'THE PAUSE' 'THE BEEP' 'EXIT STATUS' 'SEE ALSO'; do
  grep -qx "$section" "$man_text" || fail "the man page has no $section section"
done

# --- the installed binary ---------------------------------------------------
bash "$source_dir/tests/packaging/round_trip.sh" "$bin" >/dev/null || fail "the round trip in a terminal failed"

cd "$work"
perl -e 'print map { chr } 0 .. 255' >original.bin
{ printf 'BIN'; perl -0777 -pe '$_ = ~$_' original.bin; } >sample.enc

# Decode, with standard input redirected: the output appears whole while the
# program still waits, and SIGTERM ends the wait with status 0.
"$bin" sample.enc </dev/null >stdout.txt 2>stderr.txt &
runner=$!
for _ in $(seq 200); do
  [ -e sample.bin ] && break
  sleep 0.05
done
[ -e sample.bin ] || fail "the decode run wrote no sample.bin in 10 s"
cmp -s sample.bin original.bin || fail "decoding did not give the original content back"
sleep 0.2
kill -0 "$runner" 2>/dev/null || fail "the decode run did not wait after writing its output"
kill -TERM "$runner"
status=0
wait "$runner" || status=$?
[ "$status" = 0 ] || fail "SIGTERM during the pause gave status $status"
[ ! -s stdout.txt ] && [ ! -s stderr.txt ] || fail "the decode run printed something"

# Without a name: no pause, status 0, nothing printed. Away from any terminal,
# so that the bell sounds nowhere.
status=0
timeout 10 setsid -w "$bin" </dev/null >stdout.txt 2>stderr.txt || status=$?
[ "$status" = 0 ] || fail "a run without a name ended with status $status"
[ ! -s stdout.txt ] && [ ! -s stderr.txt ] || fail "a run without a name printed something"

# --- cmake --install lays out what the package holds -------------------------
# Less what debhelper adds (the copyright file and the changelog) and with
# the README as debhelper compresses it.
if [ -n "$build_dir" ]; then
  cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
  (cd "$root/usr" && find . -type f | grep -vx './share/doc/flipenc/\(copyright\|changelog.Debian.gz\)' |
    sed 's/README\.md\.gz$/README.md/' | sort) >deb.files
  (cd "$work/prefix" && find . -type f | sort) >install.files
  diff -u deb.files install.files || fail "cmake --install and the .deb hold different files"
fi

echo "check_deb: ${deb##*/} passed ($png_count PNG icon sizes)"
