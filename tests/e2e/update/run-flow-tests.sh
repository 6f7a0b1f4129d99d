#!/usr/bin/env bash
# run-flow-tests.sh VELKORA_EXE NEXT_EXE PORT SHOTS_DIR
#
# The self-update as a player meets it: the real Velkora.exe (built for the
# update address http://127.0.0.1:PORT/velkora/version.txt) installed in the
# Wine prefix's local application-data folder, started there, against nginx
# serving a published tree. NEXT_EXE is the same program with another version
# record, published as a new release. Screenshots of each case go to SHOTS_DIR.
set -euo pipefail
exe=$1
next_exe=$2
port=$3
shots=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../scripts/wine-env.sh
. "$here/../../../scripts/wine-env.sh"
# shellcheck source=update-server.sh
. "$here/update-server.sh"
# shellcheck source=publish-tree.sh
. "$here/publish-tree.sh"

work=$(mktemp -d)
mkdir -p "$shots"
cleanup() {
  stop_velkora
  velkora_update_server_stop
  rm -rf "$work"
}
trap cleanup EXIT

fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}

local_appdata_win=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
local_appdata=$(winepath -u "$local_appdata_win" 2>/dev/null)
install_dir=$local_appdata/Velkora
installed_win="$local_appdata_win\\Velkora\\Velkora.exe"

# Waits until the command succeeds, up to $1 seconds.
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  while ! "$@"; do
    if [ "$SECONDS" -ge "$end" ]; then
      return 1
    fi
    sleep 0.05
  done
}

# The Wine processes running an executable from the install folder of this
# prefix. Every prefix has the same install path, so a process of another
# checkout's run matches the name too: it must be neither counted nor killed.
velkora_pids() {
  local p
  for p in $(pgrep -f 'AppData.Local.Velkora.Velkora\.exe' || true); do
    if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$p"
    fi
  done
}
velkora_windows() {
  # A window that vanishes during the search makes xdotool fail as a whole.
  xdotool search --name '^Velkora$' 2>>"$work/xdotool.log" || true
}
has_window() { test -n "$(velkora_windows)"; }
no_velkora() { test -z "$(velkora_pids)"; }
stop_velkora() {
  local p
  for p in $(velkora_pids); do
    kill "$p" 2>/dev/null || true
  done
  wait_until 10 no_velkora || true
}

tree=$work/tree/velkora
velkora_update_server_start "$work/server" "$work/tree" "$port"

# Installs EXE as the installed program, with the given data file (and
# cut-data.pak, when a third argument is given), and starts it.
start_installed() {
  stop_velkora
  rm -rf "$install_dir"
  mkdir -p "$install_dir"
  cp "$1" "$install_dir/Velkora.exe"
  printf '%s' "$2" >"$install_dir/data.pak"
  if [ $# -ge 3 ]; then
    printf '%s' "$3" >"$install_dir/cut-data.pak"
  fi
  (cd "$work" && wine "$installed_win" >/dev/null 2>&1 &)
}

release() { # version, then name=path pairs
  local version=$1
  shift
  rm -rf "$work/release" "$tree"
  mkdir -p "$work/release"
  local pair
  for pair in "$@"; do
    cp "${pair#*=}" "$work/release/${pair%%=*}"
  done
  velkora_publish_tree "$version" "$work/release" "$tree"
}

# A screenshot once the window has drawn a frame (the screen is not black).
drawn() {
  import -window root "$shots/$1.png" 2>/dev/null &&
    [ "$(convert "$shots/$1.png" -format '%[fx:mean>0.01]' info: 2>/dev/null)" = 1 ]
}
shot() {
  wait_until 5 drawn "$1" || true
}

printf 'data v1' >"$work/data-v1"
printf 'data v2' >"$work/data-v2"

# The program has settled: it has ended, or a window of it has stayed for a
# while after the update window's 1 s (or 3 s) close (the main window).
settled() {
  wait_until 8 no_velkora || true
}

# Records every process id that runs the installed executable, until stopped.
watch_pids() {
  : >"$work/pids"
  (
    while [ ! -e "$work/stop-watch" ]; do
      velkora_pids >>"$work/pids"
      sleep 0.05
    done
  ) &
  watcher=$!
}
unwatch_pids() {
  touch "$work/stop-watch"
  wait "$watcher" 2>/dev/null || true
  rm -f "$work/stop-watch"
}

echo "--- no change"
release 1.0.1 Velkora.exe="$exe" data.pak="$work/data-v1"
start_installed "$exe" "data v1"
wait_until 30 has_window || fail "no change: no window"
shot no-change
settled
cmp -s "$install_dir/Velkora.exe" "$exe" || fail "no change: executable changed"
grep -qx 'data v1' "$install_dir/data.pak" || fail "no change: data file changed"
[ ! -e "$install_dir/Velkora.old" ] || fail "no change: Velkora.old appeared"

echo "--- a changed data file is replaced"
release 1.0.2 Velkora.exe="$exe" data.pak="$work/data-v2"
start_installed "$exe" "data v1"
wait_until 30 grep -qx 'data v2' "$install_dir/data.pak" || fail "data file not replaced"
settled

echo "--- a mismatching digest leaves the local file"
release 1.0.3 Velkora.exe="$exe" data.pak="$work/data-v2"
printf 'tampered' >"$tree/1.0.3/data.pak"
start_installed "$exe" "data v1"
wait_until 30 has_window || fail "mismatch: no window"
settled
grep -qx 'data v1' "$install_dir/data.pak" || fail "mismatch: local file changed"
! ls "$install_dir" | grep -q velkora-download || fail "mismatch: download left behind"

echo "--- a name with ..\\ is never written"
release 1.0.4 Velkora.exe="$exe" data.pak="$work/data-v1"
printf '%s|5|..\\evil.txt\r\n' "$(printf 'evil!' | md5sum | cut -d' ' -f1)" \
  >>"$tree/1.0.4/update.txt"
printf 'evil!' >"$tree/evil.txt"
start_installed "$exe" "data v1"
wait_until 30 has_window || fail "dot-dot: no window"
settled
[ ! -e "$local_appdata/evil.txt" ] || fail "dot-dot: file written outside the folder"

echo "--- a download cut short leaves the local file"
release 1.0.5 Velkora.exe="$exe" data.pak="$work/data-v1"
printf '%s|100000|cut-data.pak\r\n' "$(head -c 100000 /dev/zero | md5sum | cut -d' ' -f1)" \
  >>"$tree/1.0.5/update.txt"
start_installed "$exe" "data v1" "local cut"
wait_until 30 has_window || fail "cut: no window"
settled
grep -qx 'local cut' "$install_dir/cut-data.pak" || fail "cut: local file damaged"

echo "--- a new Velkora.exe: set aside, restarted once, not updated again"
release 2.0.0 Velkora.exe="$next_exe" data.pak="$work/data-v1"
stop_velkora # nothing of the earlier cases may be counted
watch_pids
start_installed "$exe" "data v1"
wait_until 30 cmp -s "$install_dir/Velkora.exe" "$next_exe" || fail "new executable not in place"
# The restarted program removes Velkora.old, which the update made.
wait_until 30 test ! -e "$install_dir/Velkora.old" || fail "Velkora.old not removed"
shot restarted
settled
unwatch_pids
started=$(sort -u "$work/pids" | wc -l)
# The first program and exactly one restart.
[ "$started" -eq 2 ] || fail "restart: $started processes ran the installed program, not 2"
cmp -s "$install_dir/Velkora.exe" "$next_exe" || fail "updated again"
[ ! -e "$install_dir/Velkora.old" ] || fail "Velkora.old came back"

if [ "$fails" -ne 0 ]; then
  echo "$fails update flow checks failed" >&2
  exit 1
fi
echo "update flow: all checks passed"
