#!/usr/bin/env bash
# run-flow-tests.sh VELKORA_EXE NEXT_EXE PORT SHOTS_DIR EXITS_EXE PROBE_EXE
#
# The self-update as a player meets it: the real Velkora.exe (built for the
# update address http://127.0.0.1:PORT/velkora/version.txt) installed in the
# Wine prefix's local application-data folder, started there, against nginx
# serving a published tree. NEXT_EXE is the same program with another version
# record, published as a new release. EXITS_EXE is a valid Windows program
# that ends at once (a release that cannot start); PROBE_EXE looks at and
# presses the program's windows and message boxes. Screenshots of each case
# go to SHOTS_DIR.
set -euo pipefail
exe=$1
next_exe=$2
port=$3
shots=$4
exits_exe=$5
probe_exe=$6
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../scripts/wine-env.sh
. "$here/../../../scripts/wine-env.sh"
# shellcheck source=update-server.sh
. "$here/update-server.sh"
# shellcheck source=publish-tree.sh
. "$here/publish-tree.sh"
# shellcheck source=flow-lib.sh
. "$here/flow-lib.sh"

work=$(mktemp -d)
mkdir -p "$shots"
cleanup() {
  stop_velkora
  velkora_update_server_stop
  rm -rf "$work"
}
trap cleanup EXIT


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



printf 'data v1' >"$work/data-v1"
printf 'data v2' >"$work/data-v2"

# The program has come through the update: its main window is up and it still
# runs. A program that ended or crashed after the request fails here, so the
# checks that nothing changed, which follow, mean something.
settled() {
  main_window_open || fail "$1: the program did not reach its main window after the update"
}

# The update was tried: nginx logged the request for PATH (under /velkora/).
# A check that nothing changed means something only after this: a program
# whose check never ran, or ran late, changes nothing either.
requested() {
  grep -qF " /velkora/$1 " "$work/server/access.log" 2>/dev/null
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
wait_until 30 requested 1.0.1/update.txt || fail "no change: the list was never asked for"
shot no-change
settled "no change"
! requested 1.0.1/data.pak || fail "no change: an unchanged file was downloaded"
cmp -s "$install_dir/Velkora.exe" "$exe" || fail "no change: executable changed"
grep -qx 'data v1' "$install_dir/data.pak" || fail "no change: data file changed"
[ ! -e "$install_dir/Velkora.old" ] || fail "no change: Velkora.old appeared"

echo "--- a changed data file is replaced"
release 1.0.2 Velkora.exe="$exe" data.pak="$work/data-v2"
start_installed "$exe" "data v1"
wait_until 30 grep -qx 'data v2' "$install_dir/data.pak" || fail "data file not replaced"
settled "changed data"

echo "--- a mismatching digest leaves the local file"
release 1.0.3 Velkora.exe="$exe" data.pak="$work/data-v2"
printf 'tampered' >"$tree/1.0.3/data.pak"
start_installed "$exe" "data v1"
wait_until 30 has_window || fail "mismatch: no window"
wait_until 30 requested 1.0.3/data.pak || fail "mismatch: the file was never downloaded"
settled mismatch
grep -qx 'data v1' "$install_dir/data.pak" || fail "mismatch: local file changed"
! ls "$install_dir" | grep -q velkora-download || fail "mismatch: download left behind"

echo "--- a name with ..\\ is never written"
release 1.0.4 Velkora.exe="$exe" data.pak="$work/data-v1"
# The line carries the file's true digest: only the name check keeps it out.
printf '%s|5|..\\evil.txt\r\n' "$(printf 'evil!' | md5sum | cut -d' ' -f1)" \
  >>"$tree/1.0.4/update.txt"
printf 'evil!' >"$tree/evil.txt"
start_installed "$exe" "data v1"
wait_until 30 has_window || fail "dot-dot: no window"
wait_until 30 requested 1.0.4/update.txt || fail "dot-dot: the list was never asked for"
settled dot-dot
[ ! -e "$local_appdata/evil.txt" ] || fail "dot-dot: file written outside the folder"
! grep -qi 'evil' "$work/server/access.log" || fail "dot-dot: the escaping name was requested"

echo "--- a download cut short leaves the local file"
release 1.0.5 Velkora.exe="$exe" data.pak="$work/data-v1"
printf '%s|100000|cut-data.pak\r\n' "$(head -c 100000 /dev/zero | md5sum | cut -d' ' -f1)" \
  >>"$tree/1.0.5/update.txt"
start_installed "$exe" "data v1" "local cut"
wait_until 30 has_window || fail "cut: no window"
wait_until 30 requested 1.0.5/cut-data.pak || fail "cut: the file was never downloaded"
settled cut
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
settled restart
unwatch_pids
started=$(sort -u "$work/pids" | wc -l)
# The first program and exactly one restart.
[ "$started" -eq 2 ] || fail "restart: $started processes ran the installed program, not 2"
cmp -s "$install_dir/Velkora.exe" "$next_exe" || fail "updated again"
[ ! -e "$install_dir/Velkora.old" ] || fail "Velkora.old came back"

md5_of() { md5sum <"$1" | cut -d' ' -f1; }
list_line() { # file name: one list line for FILE under NAME
  printf '%s|%s|%s\r\n' "$(md5_of "$1")" "$(stat -c %s "$1")" "$2"
}

echo "--- the executable listed twice under names that differ in case: one restart"
release 3.0.0 Velkora.exe="$next_exe" data.pak="$work/data-v1"
# A case-sensitive server serves both; the later entry names another program.
cp "$exe" "$tree/3.0.0/VELKORA.EXE"
list_line "$exe" VELKORA.EXE >>"$tree/3.0.0/update.txt"
stop_velkora
watch_pids
start_installed "$exe" "data v1"
main_window_open || fail "twins: the main window did not open"
shot twins
unwatch_pids
started=$(sort -u "$work/pids" | wc -l)
[ "$started" -eq 2 ] || fail "twins: $started processes ran the installed program, not 2"
cmp -s "$install_dir/Velkora.exe" "$next_exe" || fail "twins: the first entry did not win"
! ls "$install_dir" | grep -q velkora-download || fail "twins: download left behind"

echo "--- an ill-formed name: skipped, the main window opens"
release 3.0.1 Velkora.exe="$exe" data.pak="$work/data-v2"
printf 'x' >"$tree/3.0.1/bad$(printf '\xff').txt"
printf '%s|1|bad\xff.txt\r\n' "$(printf 'x' | md5sum | cut -d' ' -f1)" >>"$tree/3.0.1/update.txt"
start_installed "$exe" "data v1"
main_window_open || fail "ill-formed: the main window did not open"
shot ill-formed
grep -qx 'data v2' "$install_dir/data.pak" || fail "ill-formed: the other files were not updated"

echo "--- a file that cannot be brought up to date: the label says so, then the main window"
release 3.0.2 Velkora.exe="$exe" data.pak="$work/data-v2"
printf 'tampered' >"$tree/3.0.2/data.pak"
start_installed "$exe" "data v1"
wait_until 30 has_window || fail "failure label: no window"
# The update window with its final label (it stays 1 s), then the main window.
wait_until 30 grep -q '3.0.2/data.pak' "$work/server/access.log" || fail "failure label: no download"
shot failure-label
main_window_open || fail "failure label: the main window did not open"
grep -qx 'data v1' "$install_dir/data.pak" || fail "failure label: local file changed"

echo "--- non-ASCII names, percent-encoded on the way and written under their own names"
printf '读我' >"$work/readme-zh"
printf '岛屿' >"$work/island-zh"
release 3.0.3 Velkora.exe="$exe" data.pak="$work/data-v1" 说明.txt="$work/readme-zh" \
  中文目录/文件.dat="$work/island-zh"
start_installed "$exe" "data v1"
wait_until 30 test -e "$install_dir/中文目录/文件.dat" || fail "non-ASCII: file under a Chinese folder missing"
main_window_open || fail "non-ASCII: the main window did not open"
cmp -s "$install_dir/说明.txt" "$work/readme-zh" || fail "non-ASCII: 说明.txt wrong"
cmp -s "$install_dir/中文目录/文件.dat" "$work/island-zh" || fail "non-ASCII: 文件.dat wrong"
grep -q '%E8%AF%B4%E6%98%8E.txt' "$work/server/access.log" || fail "non-ASCII: not asked for percent-encoded"

echo "--- the window closed during a download: the task stops, nothing half-replaced"
head -c 3000000 /dev/urandom >"$work/slow-v2"
release 3.0.4 Velkora.exe="$exe" data.pak="$work/data-v1" slow-data.pak="$work/slow-v2"
start_installed "$exe" "data v1"
printf 'local slow' >"$install_dir/slow-data.pak"
wait_until 30 test -e "$install_dir/slow-data.pak.velkora-download" || fail "early close: no download began"
# The probe says where the close button is, so a scaled window is clicked right.
button=$(probe close 15000 2>/dev/null | tr -d '\r') || button=""
read -r bx by <<<"$button"
if [ -n "${bx:-}" ]; then
  xdotool mousemove --sync $((bx - 1)) "$by" && xdotool mousemove --sync "$bx" "$by"
  xdotool click 1
  probe press 1 15000 >/dev/null 2>&1 || fail "early close: no confirmation box"
else
  fail "early close: window not found"
fi
# The task stops at its next chunk and takes its partial download away.
# The player asked to stop and leave: the program ends, no main window.
wait_until 20 no_velkora || fail "early close: the program did not end"
wait_until 20 test ! -e "$install_dir/slow-data.pak.velkora-download" || fail "early close: partial download left"
shot early-close
grep -qx 'local slow' "$install_dir/slow-data.pak" || fail "early close: local file replaced"
[ ! -e "$install_dir/Velkora.old" ] || fail "early close: executable set aside"
cmp -s "$install_dir/Velkora.exe" "$exe" || fail "early close: executable changed"

echo "--- a release whose executable cannot start is rolled back"
release 4.0.0 Velkora.exe="$exits_exe" data.pak="$work/data-v1"
stop_velkora
watch_pids
start_installed "$exe" "data v1"
wait_until 40 test -e "$install_dir/Velkora.rejected" || fail "rollback: the release was not rejected"
wait_until 40 cmp -s "$install_dir/Velkora.exe" "$exe" || fail "rollback: previous executable not back"
main_window_open || fail "rollback: the main window did not open"
shot rolled-back
unwatch_pids
cmp -s "$install_dir/Velkora.exe" "$exe" || fail "rollback: the rejected release came back"
started=$(sort -u "$work/pids" | wc -l)
# The first program, perhaps the one that ended at once, and the one put back.
[ "$started" -le 3 ] || fail "rollback: $started processes ran the installed program"
# A later start keeps the previous program while the version file is the same.
start_installed_keep() { stop_velkora; (cd "$work" && wine "$installed_win" >/dev/null 2>&1 &); }
start_installed_keep
main_window_open || fail "rollback: a later start did not reach the main window"
cmp -s "$install_dir/Velkora.exe" "$exe" || fail "rollback: a later start installed the rejected release"

echo "--- a start between the two renames of the swap finds the program"
release 4.0.1 Velkora.exe="$exe" data.pak="$work/data-v1"
stop_velkora
rm -rf "$install_dir"
mkdir -p "$install_dir" "$work/launcher"
cp "$exe" "$install_dir/Velkora.old" # the renamed program; Velkora.exe is missing
printf 'data v1' >"$install_dir/data.pak"
printf 'half' >"$install_dir/data.pak.velkora-download"
# A start from elsewhere, by a copy of another release (a downloaded installer).
cp "$next_exe" "$work/launcher/Velkora.exe"
(cd "$work/launcher" && wine "$(winepath -w "$work/launcher/Velkora.exe")" >/dev/null 2>&1 &)
main_window_open || fail "interrupted swap: the main window did not open"
cmp -s "$install_dir/Velkora.exe" "$exe" || fail "interrupted swap: Velkora.old not put back"
[ ! -e "$install_dir/data.pak.velkora-download" ] || fail "interrupted swap: leftover download kept"
stop_velkora

report_checks "update flow"
