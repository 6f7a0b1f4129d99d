#!/usr/bin/env bash
# Every Wine process the tests start, and every process Wine starts from one,
# runs without address randomisation, with its heap below the addresses
# Windows fixes: otherwise a start now and then ends at once with status 1
# and prints nothing (see scripts/wine-env.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/wine-env.sh
. "$here/../../scripts/wine-env.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  exec 9>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}

# An outer cmd.exe started from here runs an inner one, which Wine starts;
# the inner one waits for a line on standard input, so both stay up.
mkfifo "$work/input"
marker="velkora-layout-$$"
wine cmd /c "cmd /c set /p $marker=" <"$work/input" >/dev/null 2>&1 &
pids+=($!)
exec 9>"$work/input"

# The Wine processes of this run: both cmd.exe carry the marker.
ours() {
  local p
  for p in $(pgrep -f "$marker" || true); do
    if [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = /usr/lib/wine/wine64 ]; then
      echo "$p"
    fi
  done
}
found=""
for _ in $(seq 1 600); do
  found=$(ours)
  [ "$(echo "$found" | grep -c .)" -ge 2 ] && break
  sleep 0.05
done
[ "$(echo "$found" | grep -c .)" -ge 2 ] || fail "the two cmd.exe processes did not start (found: ${found:-none})"

for p in $found; do
  persona=$(cat "/proc/$p/personality")
  ((0x$persona & 0x0040000)) || fail "process $p ($(tr '\0' ' ' <"/proc/$p/cmdline")) runs with a random layout"
  heap=$(grep -m1 '\[heap\]' "/proc/$p/maps" || true)
  end=${heap%% *}
  end=${end#*-}
  if [ -n "$heap" ] && ((0x$end > 0x7ff00000)); then
    fail "process $p has its heap at ${heap%% *}, not right after the loader, where it can cover the fixed addresses"
  fi
  echo "process $p: personality $persona, heap ${heap%% *}"
done

echo >&9
exec 9>&-
wait "${pids[0]}" || true
if [ "$fails" -ne 0 ]; then
  exit 1
fi
echo "every Wine process runs with the fixed layout"
