#!/usr/bin/env bash
# Asks GLib and xdg-utils, as a desktop asks them, what an ordinary open (a
# double-click) of a file runs once every route that a desktop offers to
# flipenc has been used: a fresh user whose mimeapps.list holds what PCManFM
# and Thunar write after one "Open With" > flipenc with "set as default" left
# unticked, an added association of flipenc.desktop, for text, for unknown
# binary files and for .enc files. GLib makes the first added association a
# type's default wherever no default is set, so no application that such an
# association can name may run flipenc; and an .enc encoded from text must
# not be typed as text. Then drops two files, one of them named with a space
# and an accent, on the launcher, as a desktop launches it, with a stand-in
# terminal: each is encoded in a run of its own.
#   check_desktop.sh DATA_DIR BIN_DIR
# DATA_DIR is a data folder (share/) holding the package's files, its MIME
# cache built (update-mime-database); it comes first in the data path, before
# /usr/share. BIN_DIR holds flipenc and comes first in PATH: GLib ignores an
# entry whose program it cannot find.
set -euo pipefail

data_dir=$(cd "$1" && pwd)
bin_dir=$(cd "$2" && pwd)
fail() {
  printf 'check_desktop: %s\n' "$*" >&2
  exit 1
}
[ -x "$bin_dir/flipenc" ] || fail "no flipenc in $bin_dir"
launcher=$data_dir/flipenc/flipenc.desktop
[ -f "$launcher" ] || fail "no launcher flipenc/flipenc.desktop in $data_dir"

work=$(mktemp -d)
runs=$work/runs
cleanup() {
  # The runs that the stand-in terminal started wait for a key: end them.
  if [ -f "$runs" ]; then
    while read -r pid _; do kill -TERM "$pid" 2>/dev/null || true; done <"$runs"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A terminal for GLib to find first (it tries gnome-terminal before any
# other, newer releases xdg-terminal-exec): it notes each run and runs the
# command with no terminal, so that the run writes its output and then waits
# until it is ended.
mkdir "$work/terminal"
cat >"$work/terminal/gnome-terminal" <<EOF
#!/bin/sh
case \$1 in --|-e|-x) shift ;; esac
echo "\$\$ \$*" >>'$runs'
exec "\$@" </dev/null >/dev/null 2>&1
EOF
chmod +x "$work/terminal/gnome-terminal"
ln -s gnome-terminal "$work/terminal/xdg-terminal-exec"

home=$work/home
mkdir -p "$home/.config" "$home/.local/share"
data_dirs=$data_dir
[ "$data_dir" = /usr/share ] || data_dirs=$data_dir:/usr/share
# A user's session, nothing of this machine's user in it.
in_session() {
  local desktop=$1
  shift
  env -i HOME="$home" PATH="$work/terminal:$bin_dir:/usr/bin:/bin" LANG=C.UTF-8 \
    XDG_DATA_DIRS="$data_dirs" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_CURRENT_DESKTOP="$desktop" GIO_USE_VFS=local GSETTINGS_BACKEND=memory "$@"
}
desktops=('' LXDE XFCE)

# --- the files, and how GLib types them --------------------------------------
files=$work/files
mkdir "$files"
printf 'Quarterly figures, second draft.\n' >"$files/report.txt"
perl -e 'print map { chr } 0 .. 255' >"$files/photo"
# Encoded as flipenc encodes: the extension in capitals, then each byte
# complemented. Complemented text still looks like text to a sniffer.
encode() { { printf '%s' "$2"; perl -0777 -pe '$_ = ~$_' "$1"; } >"$3"; }
encode "$files/report.txt" TXT "$files/report.enc"
encode "$files/report.txt" TXT "$files/NOTES.ENC"
encode "$files/photo" '' "$files/photo.enc"
content_type() {
  in_session '' gio info -a standard::content-type "$1" | sed -n 's/^ *standard::content-type: //p'
}
# file                expected type (empty: any, as long as flipenc opens none)
cases='report.txt     text/plain
photo               application/octet-stream
report.enc          application/x-flipenc
NOTES.ENC           application/x-flipenc
photo.enc           application/x-flipenc'
types=()
while read -r name expected; do
  type=$(content_type "$files/$name")
  [ -n "$type" ] || fail "GLib gives $name no content type"
  [ "$type" = "$expected" ] || fail "GLib types $name as $type, not $expected"
  types+=("$type")
done <<<"$cases"

# --- after one "Open With" of each ------------------------------------------
# What the file managers write: the type GLib gives each file, and the types
# that the .enc files had before they had their own.
{
  echo '[Added Associations]'
  printf '%s=flipenc.desktop;\n' text/plain application/octet-stream application/x-flipenc
} >"$home/.config/mimeapps.list"

# Sets found to what names flipenc for TYPE in DESKTOP's session: GLib's
# default (what a double-click runs), GLib's list of the applications it
# recommends or registers for the type (the file managers' "Open With"
# lists), xdg-mime's default.
flipenc_openers() {
  local glib xdg
  glib=$(in_session "$1" gio mime "$2") || fail "gio mime $2 failed: $glib"
  xdg=$(in_session "$1" xdg-mime query default "$2") || fail "xdg-mime query default $2 failed: $xdg"
  found=
  if grep -q '^Default application for .*: .*flipenc.*\.desktop$' <<<"$glib"; then
    found+="GLib's default ($(sed -n 's/^Default application for .*: //p' <<<"$glib")); "
  fi
  if grep -q '^[[:space:]].*flipenc.*\.desktop$' <<<"$glib"; then
    found+="GLib's Open With list ($(grep '^[[:space:]].*flipenc.*\.desktop$' <<<"$glib" | sort -u | tr -d '[:space:]')); "
  fi
  case $xdg in *flipenc*) found+="xdg-mime's default ($xdg); " ;; esac
}

# The check can see a fault: a user who puts the launcher among their
# applications makes it an opener, and this check names it.
mkdir -p "$home/.local/share/applications"
cp "$launcher" "$home/.local/share/applications/flipenc.desktop"
flipenc_openers '' text/plain
[ -n "$found" ] ||
  fail "with the launcher among the user's applications GLib still names no flipenc for text/plain: the check cannot see an opener"
rm "$home/.local/share/applications/flipenc.desktop"

# In no session does anything name flipenc for any of these types.
for desktop in "${desktops[@]}"; do
  for type in $(printf '%s\n' text/plain application/octet-stream application/x-flipenc "${types[@]}" | awk '!seen[$0]++'); do
    flipenc_openers "$desktop" "$type"
    [ -z "$found" ] || fail "after one Open With, in a ${desktop:-generic} session, $type opens with flipenc: $found"
  done
done

# Nor can one be chosen: no application in the data path runs flipenc,
# since Thunar lists every one under "Open With" > "Other Applications",
# NoDisplay or not, and one use of it writes the association above.
IFS=: read -r -a dirs <<<"$data_dirs"
for dir in "${dirs[@]}"; do
  for entry in "$dir"/applications/*.desktop; do
    [ -f "$entry" ] || continue
    ! grep -q '^Exec=.*flipenc' "$entry" || fail "${entry#"$dir"/} is an application that runs flipenc"
  done
done

# --- files dropped on the launcher -------------------------------------------
# What a desktop does with files dropped on a launcher: GLib launches it with
# them. Two files: two runs, each in its own terminal.
drops=$work/drops
mkdir "$drops"
printf 'one\n' >"$drops/my report é.txt"
printf 'two\n' >"$drops/b.csv"
in_session '' gio launch "$launcher" "$drops/my report é.txt" "$drops/b.csv" ||
  fail "GLib cannot launch the launcher with two files"
for _ in $(seq 200); do
  [ -s "$drops/my report é.enc" ] && [ -s "$drops/b.enc" ] && break
  sleep 0.05
done
for pair in 'my report é:TXT' 'b:CSV'; do
  base=${pair%:*}
  [ -f "$drops/$base.enc" ] || fail "dropping on the launcher wrote no '$base.enc' in 10 s"
  ext=$(printf '%s' "${pair#*:}" | tr '[:upper:]' '[:lower:]')
  encode "$drops/$base.$ext" "${pair#*:}" "$work/expected.enc"
  cmp -s "$drops/$base.enc" "$work/expected.enc" || fail "'$base.enc' from the launcher is not the encoded file"
done
[ "$(wc -l <"$runs")" = 2 ] || fail "two files dropped gave $(wc -l <"$runs") runs, not one each: $(cat "$runs")"

echo "check_desktop: no type opens with flipenc after one Open With (${#types[@]} files, ${#desktops[@]} sessions); drops run it"
