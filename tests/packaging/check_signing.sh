#!/usr/bin/env bash
# The signing step, as a release runs it, with a throwaway key: BUILD_DIR is
# a Windows build that cpack has packed unsigned (flipenc-*-win64.zip and
# .msi, checked by check_zip.sh and check_msi.py). Here, in BUILD_DIR/signed:
#
# - a throwaway certificate authority, signer and time-stamping unit made
#   with openssl, the time stamps served by tests/packaging/rfc3161_server.py
#   on the loopback interface;
# - a key in the source tree refused;
# - the packages made again with the key named in the environment
#   (cmake/windows/authenticode.cmake): flipenc.exe signed before the zip
#   and the installer take it, then the installer signed, both SHA-256 and
#   time-stamped; osslsigncode verify accepts the signed executable in the
#   zip, the one in the installer's cabinet (the same bytes, its file hash
#   too: check_msi.py --tables) and the installer, and refuses a damaged one;
# - the detached signatures re-attached to the unsigned files give the
#   signed ones byte for byte: the zip's unsigned flipenc.exe (what stage 70
#   reproduces) with <zip>.exe.sig, and the installer made again by
#   msi.cmake from the signed files with <msi>.sig;
# - the same key on a PKCS#11 token (SoftHSM, its PIN in a file): the
#   packages signed from it verify too.
#   check_signing.sh BUILD_DIR
set -euo pipefail

build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
fail() {
  printf 'check_signing: FAIL: %s\n' "$*" >&2
  exit 1
}
step() { printf 'check_signing: %s\n' "$*"; }
softhsm_module=/usr/lib/softhsm/libsofthsm2.so
[ -f "$softhsm_module" ] || fail "no $softhsm_module (Debian package softhsm2)"
for tool in osslsigncode openssl msiextract unzip softhsm2-util; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/packages, line windows-package)"
done
: "${SOURCE_DATE_EPOCH:?check_signing: SOURCE_DATE_EPOCH must be set, as for the unsigned packages}"

zips=("$build_dir"/flipenc-*-win64.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || fail "expected one unsigned flipenc-*-win64.zip in $build_dir"
name=$(basename "${zips[0]}" .zip)
version=${name#flipenc-}
version=${version%-win64}

# The keys live outside the tree, as a release's do.
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step "a throwaway certificate authority, signer and time-stamping unit"
keys=$work/keys
mkdir "$keys"
cat >"$keys/extensions.cnf" <<'EOF'
[signer]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
[tsa]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
EOF
new_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
new_key "$keys/ca.key"
openssl req -x509 -new -key "$keys/ca.key" -out "$keys/ca.pem" -days 2 -subj "/CN=flipenc throwaway CA" \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
for role in signer tsa; do
  new_key "$keys/$role.key"
  openssl req -new -key "$keys/$role.key" -subj "/CN=flipenc throwaway $role" -out "$keys/$role.csr" 2>/dev/null
  openssl x509 -req -in "$keys/$role.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 2 -extfile "$keys/extensions.cnf" -extensions "$role" -out "$keys/$role.pem" 2>/dev/null
done
cat >"$keys/tsa.cnf" <<EOF
[tsa]
default_tsa = unit
[unit]
serial = $keys/tsa.serial
signer_cert = $keys/tsa.pem
signer_key = $keys/tsa.key
certs = $keys/ca.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.0.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
echo 01 >"$keys/tsa.serial"
coproc tsa_server { exec python3 "$source_dir/tests/packaging/rfc3161_server.py" "$keys/tsa.cnf"; }
# shellcheck disable=SC2154 # set by coproc
server_pid=$tsa_server_PID
read -r port <&"${tsa_server[0]}" || fail "the time-stamping server did not start"

sign_env=(env FLIPENC_SIGN_CERT="$keys/signer.pem" FLIPENC_SIGN_KEY="$keys/signer.key"
  FLIPENC_TIMESTAMP_URL="http://127.0.0.1:$port/")

step "a key in the source tree refused"
in_tree=$build_dir/signing-key-in-tree.key
cp "$keys/signer.key" "$in_tree"
status=0
env FLIPENC_SIGN_CERT="$keys/signer.pem" FLIPENC_SIGN_KEY="$in_tree" \
  cpack --config "$build_dir/CPackConfig.cmake" -B "$work/refused" >"$work/refused.log" 2>&1 || status=$?
rm -f "$in_tree"
[ "$status" != 0 ] || fail "packing with a key in the source tree succeeded"
grep -q 'FLIPENC_SIGN_KEY is in the source tree' "$work/refused.log" ||
  fail "packing with a key in the source tree failed for another reason: $(tail -3 "$work/refused.log")"

step "the packages signed"
signed=$build_dir/signed
rm -rf "$signed"
"${sign_env[@]}" TZ=UTC0 cpack --config "$build_dir/CPackConfig.cmake" -B "$signed" >"$work/cpack.log" 2>&1 ||
  fail "signed packing failed: $(tail -5 "$work/cpack.log")"
rm -rf "$signed/_CPack_Packages"
for file in "$name.zip" "$name.msi" "$name.exe.sig" "$name.msi.sig"; do
  [ -f "$signed/$file" ] || fail "no $file in $signed"
done

unzip -q "${zips[0]}" -d "$work/unsigned"
unzip -q "$signed/$name.zip" -d "$work/signed"
msiextract -C "$work/cabinet" "$signed/$name.msi" >/dev/null
signed_exe=$work/signed/$name/flipenc.exe
unsigned_exe=$work/unsigned/$name/flipenc.exe
cmp -s "$signed_exe" "$work/cabinet/Programs/flipenc/flipenc.exe" ||
  fail "the installer's cabinet holds another flipenc.exe than the signed zip"
for file in README.txt LICENSE.txt; do
  cmp -s "$work/unsigned/$name/$file" "$work/signed/$name/$file" || fail "signing changed $file"
done
python3 "$source_dir/tests/packaging/check_msi.py" --tables "$signed/$name.msi" >/dev/null

step "the signatures verified: SHA-256, time-stamped"
verify() {
  osslsigncode verify -CAfile "$keys/ca.pem" -TSA-CAfile "$keys/ca.pem" -in "$1" >"$work/verify.log" 2>&1
}
for file in "$signed_exe" "$work/cabinet/Programs/flipenc/flipenc.exe" "$signed/$name.msi"; do
  verify "$file" || fail "osslsigncode verify refuses ${file#"$work"/}: $(tail -5 "$work/verify.log")"
  grep -q 'Message digest algorithm *: SHA256' "$work/verify.log" || fail "${file##*/} is not signed with SHA-256"
  grep -q 'Timestamp Server Signature verification: ok' "$work/verify.log" || fail "${file##*/} carries no verified time stamp"
done
! verify "$unsigned_exe" || fail "osslsigncode verify accepts the unsigned flipenc.exe"
# One byte of the code changed (past the headers, the checksum and the
# signature's own place): the signature no longer matches.
cp "$signed_exe" "$work/damaged.exe"
printf '\xcc' | dd of="$work/damaged.exe" bs=1 seek=4096 conv=notrunc status=none
! verify "$work/damaged.exe" || fail "osslsigncode verify accepts a damaged flipenc.exe"

step "the detached signatures re-attached to the unsigned files"
attach() { osslsigncode attach-signature -sigin "$1" -in "$2" -out "$3" -CAfile "$keys/ca.pem" \
  -TSA-CAfile "$keys/ca.pem" >"$work/attach.log" 2>&1 || fail "attach-signature failed: $(tail -3 "$work/attach.log")"; }
attach "$signed/$name.exe.sig" "$unsigned_exe" "$work/reattached.exe"
cmp -s "$work/reattached.exe" "$signed_exe" ||
  fail "the zip's unsigned flipenc.exe with $name.exe.sig is not the signed flipenc.exe"
# The unsigned installer of the signed files, as msi.cmake makes it from
# them with their packed times, and its signature.
touch -d "@$SOURCE_DATE_EPOCH" "$work/signed/$name"/*
env -u FLIPENC_SIGN_KEY -u FLIPENC_SIGN_CERT cmake -DFLIPENC_MSI_FILES="$work/signed/$name" \
  -DFLIPENC_MSI_VERSION="$version" -DFLIPENC_MSI_ICON="$build_dir/res/flipenc-apps.ico" \
  -DFLIPENC_MSI_OUTPUT="$work/unsigned.msi" -P "$source_dir/cmake/windows/msi.cmake" >/dev/null
attach "$signed/$name.msi.sig" "$work/unsigned.msi" "$work/reattached.msi"
cmp -s "$work/reattached.msi" "$signed/$name.msi" ||
  fail "the installer made again from the signed files, with $name.msi.sig, is not the signed installer"

step "the key on a PKCS#11 token"
mkdir "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
echo 2718 >"$keys/pin"
softhsm2-util --init-token --free --label flipenc --pin 2718 --so-pin 3141 >/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$keys/signer.key" -out "$keys/signer.p8"
softhsm2-util --import "$keys/signer.p8" --token flipenc --label signer --id 01 --pin 2718 >/dev/null
env FLIPENC_SIGN_CERT="$keys/signer.pem" FLIPENC_SIGN_KEY="pkcs11:token=flipenc;object=signer;type=private" \
  FLIPENC_SIGN_PKCS11_MODULE="$softhsm_module" FLIPENC_SIGN_PASS_FILE="$keys/pin" \
  TZ=UTC0 cpack --config "$build_dir/CPackConfig.cmake" -B "$work/token" >"$work/cpack.log" 2>&1 ||
  fail "packing with the key on a token failed: $(tail -5 "$work/cpack.log")"
unzip -q "$work/token/$name.zip" -d "$work/token/unpacked"
for file in "$work/token/unpacked/$name/flipenc.exe" "$work/token/$name.msi"; do
  verify "$file" || fail "osslsigncode verify refuses ${file##*/} signed on the token: $(tail -5 "$work/verify.log")"
done

step "$name signed, verified and re-attached"
