#!/usr/bin/env bash
# check-prefix-folders.sh WINPROBE: the project's Wine prefix keeps the
# profile's shell folders inside itself. Asked the way programs ask, each
# folder must lead into the prefix, not to the home folder: the tests delete
# files from the desktop, and Velkora.exe reads its server list there.
set -euo pipefail
probe=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../scripts/wine-env.sh
. "$here/../../../scripts/wine-env.sh"
velkora_prepare_prefix

prefix=$(realpath "$WINEPREFIX")
fails=0
# CSIDL numbers: desktop, documents, music, videos, pictures, templates; the
# desktop is the one Velkora.exe reads its list from.
for entry in 16:Desktop 5:Documents 13:Music 14:Videos 39:Pictures 21:Templates; do
  csidl=${entry%%:*}
  name=${entry#*:}
  windows=$(wine "$probe" folder "$csidl" | tr -d '\r')
  unix=$(winepath -u "$windows" 2>/dev/null)
  resolved=$(realpath -m "$unix")
  case "$resolved/" in
  "$prefix"/*) echo "$name: $windows -> $resolved" ;;
  *)
    echo "FAIL: $name ($windows) leads to $resolved, outside the prefix $prefix" >&2
    fails=$((fails + 1))
    ;;
  esac
done
[ "$fails" -eq 0 ]
