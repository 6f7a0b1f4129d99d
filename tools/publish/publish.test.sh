#!/usr/bin/env bash
# publish.test.sh VELKORA_PUBLISH: publishes a small release and checks the
# tree; then every refusal, each of which must name the cause and write nothing.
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

rel=$work/release
mkdir -p "$rel/data/maps"
printf 'abc' >"$rel/Velkora.exe"
: >"$rel/data/empty.txt"
printf 'map' >"$rel/data/maps/island.pak"
"$publish" 1.0.2 "$rel" "$work/out" >/dev/null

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

refuse() { # description, expected part of the message, version, release folder
  local out=$work/refused
  rm -rf "$out"
  local msg
  if msg=$("$publish" "$3" "$4" "$out" 2>&1); then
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
for bad in "CON" "nul.txt" "a:stream" "trailing." "with space" "update.txt"; do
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
illformed=$work/illformed
mkdir -p "$illformed"
: >"$illformed/bad$(printf '\xff').txt"
refuse "a name in ill-formed UTF-8" "not well-formed UTF-8" 1.0 "$illformed"

# Well-formed names beyond ASCII are published as they are.
wide=$work/wide
mkdir -p "$wide/中文目录"
printf '读我' >"$wide/说明.txt"
printf 'x' >"$wide/中文目录/文件.dat"
"$publish" 2.0 "$wide" "$work/wide-out" >/dev/null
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
