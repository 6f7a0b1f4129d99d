#!/usr/bin/env bash
# publish.test.sh VELKORA_PUBLISH: makes a key pair, publishes a small signed
# release and checks the tree and its signature (with the openssl command
# line); then every refusal, each of which must name the cause and write
# nothing.
set -euo pipefail
publish=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
check() { # description, then a command that must succeed
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    fails=$((fails + 1))
  fi
}

mkdir -p "$work/keys"
key=$work/keys/private.pem
"$publish" --keygen "$key" "$work/keys/public.txt" >/dev/null
check "the private key is its owner's alone" test "$(stat -c %a "$key")" = 600
check "the public key is one line of 128 hex digits" \
  test "$(grep -vc '^#' "$work/keys/public.txt")" = 1 -a \
  -n "$(grep -xE '[0-9a-f]{128}' "$work/keys/public.txt")"

rel=$work/release
mkdir -p "$rel/data/maps"
printf 'abc' >"$rel/Velkora.exe"
: >"$rel/data/empty.txt"
printf 'map' >"$rel/data/maps/island.pak"
"$publish" --key "$key" 1.0.2 "$rel" "$work/out" >/dev/null

check "version.txt holds the version without a line break" \
  test "$(od -An -c "$work/out/version.txt" | tr -s ' ')" = " 1 . 0 . 2"
expected=$(printf '%s\r\n' \
  "d41d8cd98f00b204e9800998ecf8427e|0|data/empty.txt" \
  "1b4fe7c36de6e9f0d9b1c7a8d3e1ad4b|3|data/maps/island.pak" \
  "900150983cd24fb0d6963f7d28e17f72|3|Velkora.exe" | LC_ALL=C sort)
# The list is sorted by name; compare as sets of lines so the test does not
# restate the order.
got=$(LC_ALL=C sort "$work/out/1.0.2/update.txt")
map_md5=$(printf 'map' | md5sum | cut -d' ' -f1)
expected=${expected//1b4fe7c36de6e9f0d9b1c7a8d3e1ad4b/$map_md5}
check "update.txt has one CR LF line per file" test "$got" = "$expected"
check "every line ends in CR LF" \
  test "$(grep -c $'\r$' "$work/out/1.0.2/update.txt")" = 3
check "files copied under the version" cmp "$rel/data/maps/island.pak" \
  "$work/out/1.0.2/data/maps/island.pak"
check "executable copied" cmp "$rel/Velkora.exe" "$work/out/1.0.2/Velkora.exe"

# The signature file: its lines, then its signature checked by openssl over
# every byte before the signature line, with the public half of the key.
sig=$work/out/1.0.2/update.sig
sha() { sha256sum <"$1" | cut -d' ' -f1; }
expected_part="velkora-release-signature 1
version 5 1.0.2
release 1
file $(sha "$rel/Velkora.exe") 3 11 Velkora.exe
file $(sha "$rel/data/empty.txt") 0 14 data/empty.txt
file $(sha "$rel/data/maps/island.pak") 3 20 data/maps/island.pak"
got_part=$(head -n -1 "$sig")
check "update.sig holds the version, release 1 and every file" \
  test "$(sort <<<"$got_part")" = "$(sort <<<"$expected_part")"
check "update.sig ends with one signature line" \
  grep -qxE 'signature [0-9a-f]{128}' <(tail -n 1 "$sig")
# r || s back to DER for openssl.
verify_sig() { # update.sig, private key whose public half must verify it
  local file=$1 pem=$2 part=$work/part
  head -n -1 "$file" >"$part"
  python3 - "$(tail -n 1 "$file" | cut -d' ' -f2)" "$work/sig.der" <<'PY'
import sys
rs = bytes.fromhex(sys.argv[1])
def integer(b):
    b = b.lstrip(b"\0")
    if not b or b[0] & 0x80:
        b = b"\0" + b
    return bytes([2, len(b)]) + b
body = integer(rs[:32]) + integer(rs[32:])
open(sys.argv[2], "wb").write(bytes([0x30, len(body)]) + body)
PY
  openssl ec -in "$pem" -pubout -out "$work/pub.pem" 2>/dev/null &&
    openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig.der" "$part" >/dev/null
}
check "openssl verifies the signature with the public key" verify_sig "$sig" "$key"
check "the public key file holds that key" \
  grep -qx "$(openssl ec -in "$key" -pubout -outform DER 2>/dev/null | tail -c 64 | od -An -tx1 | tr -d ' \n')" \
  "$work/keys/public.txt"
cp "$sig" "$work/tampered.sig"
sed -i 's/^release 1$/release 2/' "$work/tampered.sig"
fails_to() { ! "$@"; }
check "openssl refuses the signature over changed bytes" fails_to verify_sig "$work/tampered.sig" "$key"

# Release numbers grow from the last release published in the folder.
"$publish" --key "$key" 1.0.3 "$rel" "$work/out" >/dev/null
check "the next release is number 2" grep -qx 'release 2' "$work/out/1.0.3/update.sig"
"$publish" --key "$key" --release 10 1.0.4 "$rel" "$work/out" >/dev/null
check "a given release number is taken" grep -qx 'release 10' "$work/out/1.0.4/update.sig"
"$publish" --key "$key" --release 10 1.0.4 "$rel" "$work/out" >/dev/null
check "the same release may be published again" grep -qx 'release 10' "$work/out/1.0.4/update.sig"
refuse_in() { # description, expected part of the message, then the arguments
  local what=$1 part=$2 msg
  shift 2
  local before
  before=$(cat "$work/out/version.txt")
  if msg=$("$publish" "$@" 2>&1); then
    echo "FAIL: $what: accepted" >&2
    fails=$((fails + 1))
  elif [[ $msg != *"$part"* ]]; then
    echo "FAIL: $what: message \"$msg\" lacks \"$part\"" >&2
    fails=$((fails + 1))
  fi
  if [ "$(cat "$work/out/version.txt")" != "$before" ]; then
    echo "FAIL: $what: version.txt changed" >&2
    fails=$((fails + 1))
  fi
}
refuse_in "an older release number" "would not be newer" --key "$key" --release 9 1.0.5 "$rel" "$work/out"
refuse_in "the same number for another version" "would not be newer" \
  --key "$key" --release 10 1.0.5 "$rel" "$work/out"
refuse_in "a release number beyond 2^63 - 1" "not a whole number" \
  --key "$key" --release 9223372036854775808 1.0.5 "$rel" "$work/out"
refuse_in "no key" "no signing key" 1.0.5 "$rel" "$work/out"
cp "$key" "$rel/key.pem"
refuse_in "the key inside the release" "lies in the release" --key "$rel/key.pem" 1.0.5 "$rel" "$work/out"
rm "$rel/key.pem"
openssl ecparam -name secp384r1 -genkey -noout -out "$work/keys/p384.pem"
refuse_in "a key of another curve" "not an ECDSA P-256 key" --key "$work/keys/p384.pem" 1.0.5 "$rel" "$work/out"
refuse_in "keygen over an existing key" "never overwritten" --keygen "$key" "$work/keys/new.txt"
mkdir -p "$work/repo/.git"
refuse_in "keygen into a repository" "into the repository" --keygen "$work/repo/k.pem" "$work/repo/k.txt"
check "no key was written into the repository" test ! -e "$work/repo/k.pem"

"$publish" --unsigned-release 1.0.6 "$rel" "$work/unsigned" >/dev/null 2>"$work/unsigned.err"
check "an unsigned release asked for in so many words is published" test -e "$work/unsigned/1.0.6/update.txt"
check "an unsigned release has no signature" test ! -e "$work/unsigned/1.0.6/update.sig"
check "an unsigned release is warned of" grep -q UNSIGNED "$work/unsigned.err"

refuse() { # description, expected part of the message, version, release folder
  local out=$work/refused
  rm -rf "$out"
  local msg
  if msg=$("$publish" --key "$key" "$3" "$4" "$out" 2>&1); then
    echo "FAIL: $1: accepted" >&2
    fails=$((fails + 1))
    return
  fi
  if [[ $msg != *"$2"* ]]; then
    echo "FAIL: $1: message \"$msg\" lacks \"$2\"" >&2
    fails=$((fails + 1))
  fi
  if [ -e "$out/version.txt" ]; then
    echo "FAIL: $1: wrote version.txt" >&2
    fails=$((fails + 1))
  fi
}
refuse "version with a space" "white space" "1.0 beta" "$rel"
refuse "version with a line break" "white space" $'1.0\n' "$rel"
refuse "version with a slash" '"/"' "1/0" "$rel"
refuse "version .." "cannot name a folder" ".." "$rel"
for bad in "CON" "nul.txt" "a:stream" "trailing." "with space" "update.txt" "update.sig" "UPDATE.SIG"; do
  one=$work/bad-$RANDOM
  mkdir -p "$one"
  : >"$one/$bad"
  refuse "file name \"$bad\"" "refusing \"$bad\"" 1.0 "$one"
done
twins=$work/twins
mkdir -p "$twins"
: >"$twins/a.dll"
: >"$twins/A.DLL"
refuse "names equal but for case" "only in letter case" 1.0 "$twins"
for pair in "Ärger.txt:äRGER.TXT" "地图/a.pak:地图/A.PAK"; do
  twins=$work/twins-$RANDOM
  mkdir -p "$twins/地图"
  : >"$twins/${pair%%:*}"
  : >"$twins/${pair#*:}"
  refuse "names equal under case folding: $pair" "only in letter case" 1.0 "$twins"
done
secret=$work/secret
mkdir -p "$secret"
cp "$key" "$secret/notes.txt"
refuse "a file holding a private key" "holds a private key" 1.0 "$secret"
illformed=$work/illformed
mkdir -p "$illformed"
: >"$illformed/bad$(printf '\xff').txt"
refuse "a name in ill-formed UTF-8" "not well-formed UTF-8" 1.0 "$illformed"

# Well-formed names beyond ASCII are published as they are.
wide=$work/wide
mkdir -p "$wide/中文目录"
printf '读我' >"$wide/说明.txt"
printf 'x' >"$wide/中文目录/文件.dat"
"$publish" --key "$key" 2.0 "$wide" "$work/wide-out" >/dev/null
check "a non-ASCII name is listed as UTF-8" \
  grep -q "^$(printf '读我' | md5sum | cut -d' ' -f1)|6|说明.txt"$'\r'"\$" "$work/wide-out/2.0/update.txt"
check "a file under a non-ASCII folder is copied" \
  cmp "$wide/中文目录/文件.dat" "$work/wide-out/2.0/中文目录/文件.dat"
mkdir -p "$work/nothing"
refuse "no files" "holds no files" 1.0 "$work/nothing"

if [ "$fails" -ne 0 ]; then
  echo "$fails checks failed" >&2
  exit 1
fi
echo "velkora-publish: all checks passed"
