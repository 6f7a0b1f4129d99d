#!/usr/bin/env bash
# run-busy-pc-tests.sh VELKORA_EXE NEXT_EXE PORT SHOTS_DIR PROBE_EXE STAND_IN_EXE EXITS_EXE LATE_EXE FAILS_EXE SCANNED_EXE
#
# The update of the real Velkora.exe on a busy PC, under Wine (which keeps
# Windows' share modes): a virus scanner that holds every new file in the
# install folder for 2 s without sharing delete, and a second start that has
# the single-instance lock when the updated program starts, and a second
# start of the real program while the restart is watched. Each must end with
# the new release installed and running, never rejected. VELKORA_EXE,
# NEXT_EXE and PORT as for run-flow-tests.sh; STAND_IN_EXE is the scanner and
# the second start (ScannerStandIn.cpp); PROBE_EXE reads and presses boxes;
# EXITS_EXE is a release that cannot start (it ends at once); LATE_EXE a
# test release that shows its window 40 s late, FAILS_EXE one that fails
# before its window; SCANNED_EXE is VELKORA_EXE letting the stand-in open the
# new program right before it starts it (ScanAtStart.cpp). Each restart's
# watch lines are printed, with their times.
set -euo pipefail
exe=$1
next_exe=$2
port=$3
shots=$4
probe_exe=$5
stand_in_exe=$6
exits_exe=$7
late_exe=$8
fails_exe=$9
scanned_exe=${10}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../scripts/wine-env.sh
. "$here/../../../scripts/wine-env.sh"
# shellcheck source=update-server.sh
. "$here/update-server.sh"
# shellcheck source=publish-tree.sh
. "$here/publish-tree.sh"
# shellcheck source=flow-lib.sh
. "$here/flow-lib.sh"

# Every release is signed with the build's first test key (publish-tree.sh).
export VELKORA_TEST_KEY=${VELKORA_TEST_KEY_DIR:?"set it to the build folder's update-test-keys"}/key-1.pem
[ -r "$VELKORA_TEST_KEY" ] || { echo "no test key at $VELKORA_TEST_KEY" >&2; exit 1; }

# Must match kInstanceMutexName in src/app/desktop/Application.cpp.
instance_mutex='Velkora.SingleInstance.{5f0c7d1e-2b44-4c4e-9a3c}'

work=$(mktemp -d)
mkdir -p "$shots"
stand_in_pid=""
cleanup() {
  if [ -n "$stand_in_pid" ]; then kill "$stand_in_pid" 2>/dev/null || true; fi
  stop_velkora
  velkora_update_server_stop
  rm -rf "$work"
}
trap cleanup EXIT

# Ends the stand-in started last, and waits until it has let go of its files.
stop_stand_in() {
  kill "$stand_in_pid" 2>/dev/null || true
  wait "$stand_in_pid" 2>/dev/null || true
  stand_in_pid=""
}

# The log's lines; none while there is no log (a program that never started).
log_text() { tr -d '\r' <"$install_dir/Velkora.log" 2>/dev/null || true; }
watch_lines() { log_text | grep -E 'restart watch: |rollback: |failed before the window' | sed 's/^/    /' || true; }
leftovers() { find "$install_dir" -name '*.velkora-download' -o -name '*.part' -o -name '*.partial'; }
log_has() { grep -q "$1" "$install_dir/Velkora.log" 2>/dev/null; }

tree=$work/tree/velkora
velkora_update_server_start "$work/server" "$work/tree" "$port"
printf 'data v1' >"$work/data-v1"
printf 'data v2' >"$work/data-v2"

fresh_install() {
  stop_velkora
  rm -rf "$install_dir"
  mkdir -p "$install_dir"
  cp "$exe" "$install_dir/Velkora.exe"
  printf 'data v1' >"$install_dir/data.pak"
}
start_installed() { (cd "$work" && wine "$installed_win" >/dev/null 2>&1 &); }

echo "--- a scanner holds every new file for 2 s: the update still goes through"
# Big enough that the scanner sees its download before it is complete.
head -c 2000000 /dev/urandom >"$work/big-v2"
release 5.0.0 Velkora.exe="$next_exe" data.pak="$work/data-v2" big.pak="$work/big-v2"
fresh_install
wine "$stand_in_exe" hold-new "$install_dir_win" 60000 2000 >"$work/held" 2>&1 &
stand_in_pid=$!
# Only what is written after its first look counts as new.
wait_until 30 grep -q watching "$work/held" || fail "the scanner stand-in did not start"
start_installed
wait_until 60 cmp -s "$install_dir/Velkora.exe" "$next_exe" || fail "scanner: the new program is not in place"
main_window_open || fail "scanner: the main window did not open"
shot scanner-updated
wait_until 20 log_has 'restart watch: the new program has started' || fail "scanner: the watch did not see the new program start"
# The release record is written last, and the scanner holds it too: what is
# left behind is judged once the watch has put it in place.
wait_until 30 log_has 'restart watch: its release is now the installed one' ||
  fail "scanner: the watch did not record the release as installed"
stop_stand_in
held=$(tr -d '\r' <"$work/held" | sort | tr '\n' ' ')
echo "the scanner held: $held"
tr -d '\r' <"$work/held" | grep -qx 'held big.pak.velkora-download' || fail "scanner: the download of big.pak was not held"
tr -d '\r' <"$work/held" | grep -qx 'held Velkora.exe.velkora-download' || fail "scanner: the download of Velkora.exe was not held"
# Each hold outlasted its download: the whole file was there when it was let
# go, so putting it in place was refused until then and tried again.
for pair in "big.pak=$work/big-v2" "Velkora.exe=$next_exe"; do
  line="released ${pair%%=*}.velkora-download $(stat -c %s "${pair#*=}")"
  tr -d '\r' <"$work/held" | grep -qxF "$line" ||
    fail "scanner: no hold of ${pair%%=*} outlasted its download (no '$line')"
done
grep -qx 'data v2' "$install_dir/data.pak" || fail "scanner: data.pak not updated"
cmp -s "$install_dir/big.pak" "$work/big-v2" || fail "scanner: big.pak not updated"
[ -z "$(leftovers)" ] || fail "scanner: left behind: $(leftovers)"
[ ! -e "$install_dir/Velkora.rejected" ] || fail "scanner: the release was rejected"
! log_has '未能更新' || fail "scanner: a file was reported as not updated"
# The next start keeps the new release and does not restart again.
stop_velkora
start_installed
main_window_open || fail "scanner: a later start did not reach the main window"
cmp -s "$install_dir/Velkora.exe" "$next_exe" || fail "scanner: a later start changed the program"
stop_velkora

echo "--- a second start holds the lock when the new program starts: not rejected"
# A slow file keeps the old program in its update window for a few seconds.
head -c 200000 /dev/urandom >"$work/slow-v2"
release 5.0.1 Velkora.exe="$next_exe" data.pak="$work/data-v1" slow-data.pak="$work/slow-v2"
fresh_install
start_installed
# The old program runs its update window: the lock exists; the second start
# takes its own handle on it and keeps it through the restart.
wait_until 30 shows_update || fail "second start: no update window"
wine "$stand_in_exe" hold-mutex "$instance_mutex" 40000 >"$work/mutex" 2>&1 &
stand_in_pid=$!
wait_until 20 grep -q held "$work/mutex" || fail "second start: the lock could not be held"
wait_until 60 cmp -s "$install_dir/Velkora.exe" "$next_exe" || fail "second start: the new program is not in place"
# The new program finds the lock taken and says so: it has started.
box=$(probe box 40000 2>/dev/null | tr -d '\r') || box=""
[ "${box#*$'\t'}" = "请勿重复启动！" ] || fail "second start: the new program showed no box (got '$box')"
wait_until 10 log_has 'restart watch: the new program has started' || fail "second start: the watch judged the new program as not started"
shot second-start-box
probe press 1 10000 >/dev/null 2>&1 || fail "second start: the box could not be pressed"
wait_until 30 no_velkora || fail "second start: a copy stayed"
[ ! -e "$install_dir/Velkora.rejected" ] || fail "second start: the release was rejected"
cmp -s "$install_dir/Velkora.exe" "$next_exe" || fail "second start: the program was rolled back"
stop_stand_in
start_installed
main_window_open || fail "second start: a later start did not reach the main window"
cmp -s "$install_dir/Velkora.exe" "$next_exe" || fail "second start: a later start changed the program"
stop_velkora

echo "--- the player starts the real program again while the restart is watched"
release 5.0.2 Velkora.exe="$next_exe" data.pak="$work/data-v2"
fresh_install
start_installed
# The new copy is running beside the old one that watches it: start again.
two_copies() { [ "$(velkora_pids | wc -l)" -ge 2 ]; }
wait_until 60 two_copies || fail "second double-click: the new program was not started"
start_installed
# Whichever copy lost the race says so; the other one is the program.
box=$(probe box 40000 2>/dev/null | tr -d '\r') || box=""
[ "${box#*$'\t'}" = "请勿重复启动！" ] || fail "second double-click: no box from the copy that lost (got '$box')"
shot second-double-click
probe press 1 10000 >/dev/null 2>&1 || fail "second double-click: the box could not be pressed"
main_window_open || fail "second double-click: the main window did not open"
wait_until 20 log_has 'restart watch: ' || fail "second double-click: the watch gave no outcome"
# Here the new copy is quick, so the player's start may come before or after
# the watch's outcome; the copies that got the lock before it are reported.
# The late release's case below brings the overlap about for certain.
starts=$(log_text |
  awk '/restart watch: (the new program has started|.*putting the previous program back)/ { exit } / start: Velkora / { n++ } END { print n + 0 }')
echo "second double-click: $starts copies got the lock before the watch's outcome"
[ ! -e "$install_dir/Velkora.rejected" ] || fail "second double-click: the release was rejected"
cmp -s "$install_dir/Velkora.exe" "$next_exe" || fail "second double-click: the program was rolled back"
grep -qx 'data v2' "$install_dir/data.pak" || fail "second double-click: data.pak not updated"
! log_has 'putting the previous program back' || fail "second double-click: the watch rolled back"
stop_velkora

echo "--- a release that cannot start, rolled back while the scanner holds it"
release 5.0.4 Velkora.exe="$exits_exe" data.pak="$work/data-v1"
fresh_install
wine "$stand_in_exe" hold-new "$install_dir_win" 60000 2000 >"$work/held" 2>&1 &
stand_in_pid=$!
# Only what is written after its first look counts as new.
wait_until 30 grep -q watching "$work/held" || fail "the scanner stand-in did not start"
start_installed
wait_until 60 test -e "$install_dir/Velkora.rejected" || fail "scanner rollback: the release was not rejected"
wait_until 60 log_has 'rollback: ' || fail "scanner rollback: no rollback in the log"
log_has 'restart watch: it ended before it started (.*); putting the previous program back' || fail "scanner rollback: the watch's outcome is not in the log"
log_has 'rollback: the previous program is back in place' || fail "scanner rollback: the rollback failed: $(grep 'rollback: ' "$install_dir/Velkora.log")"
main_window_open || fail "scanner rollback: the main window did not open"
cmp -s "$install_dir/Velkora.exe" "$exe" || fail "scanner rollback: the previous program is not back"
stop_stand_in
tr -d '\r' <"$work/held" | grep -qx 'held Velkora.exe' || fail "scanner rollback: the new Velkora.exe was not held"
stop_velkora

echo "--- a scanner holds every new or changed file for 3 s, sharing nothing (the log too), and the new program as it starts: the update waits it out and is kept"
release 5.1.0 Velkora.exe="$next_exe" data.pak="$work/data-v2"
fresh_install
cp "$scanned_exe" "$install_dir/Velkora.exe"
scan_events="velkora-busy-pc-scan-$$"
wine "$stand_in_exe" hold-new "$install_dir_win" 120000 3000 share-nothing at-start "$scan_events" >"$work/held3" 2>&1 &
stand_in_pid=$!
wait_until 30 grep -q watching "$work/held3" || fail "the scanner stand-in did not start"
(cd "$work" && VELKORA_TEST_SCAN_AT_START="$scan_events" wine "$installed_win" >/dev/null 2>&1 &)
wait_until 90 cmp -s "$install_dir/Velkora.exe" "$next_exe" ||
  fail "share nothing: the new program is not in place: $(log_text | grep -E 'update: |install: ' | tail -n 8)"
main_window_open || fail "share nothing: the main window did not open"
# The watching copy ends only once it has its outcome, and a rejected
# release is back out before it ends: one copy left, the new one, kept.
one_copy() { [ "$(velkora_pids | wc -l)" -eq 1 ]; }
wait_until 150 one_copy || fail "share nothing: the watching copy did not end"
log_has 'restart watch: the new program has started' || fail "share nothing: the watch's outcome is not in the log"
shot share-nothing-updated
stop_stand_in
watch_lines
tr -d '\r' <"$work/held3" | grep -qx 'held Velkora.exe at its start' ||
  fail "share nothing: the stand-in did not hold the new program as it started: $(tr -d '\r' <"$work/held3" | grep 'at its start')"
# Held from before the first try until a start was refused (the test
# release tells the stand-in so), then started once let go.
if tr -d '\r' <"$work/held3" | grep -qx 'released Velkora.exe after its start was refused'; then
  echo "share nothing: starting the new program was refused while held"
else
  fail "share nothing: no start of the new program was refused while the stand-in held it"
fi
log_has 'restart watch: the new program was started after' || fail "share nothing: the new program was not started once let go"
tr -d '\r' <"$work/held3" | grep -qx 'held Velkora.log' || fail "share nothing: the log was not held"
[ ! -e "$install_dir/Velkora.rejected" ] || fail "share nothing: the release was rejected"
cmp -s "$install_dir/Velkora.exe" "$next_exe" || fail "share nothing: the program was rolled back"
grep -qx 'data v2' "$install_dir/data.pak" || fail "share nothing: data.pak not updated"
stop_velkora

echo "--- a release that shows its window 40 s late: kept, and the old window says it restarts meanwhile"
release 5.1.1 Velkora.exe="$late_exe" data.pak="$work/data-v1"
fresh_install
start_installed
wait_until 60 cmp -s "$install_dir/Velkora.exe" "$late_exe" || fail "late: the new program is not in place"
wait_until 30 log_has 'restart watch: the new program was started' || fail "late: the new program was not started"
has_window || fail "late: no window says that the program restarts"
shot late-restarting
# The player starts it again while the watch waits for that window: the new
# copy has the lock, so this start says so, and the watch still keeps the
# release. The box comes within seconds; the window only after 40.
start_installed
box=$(probe box 30000 2>/dev/null | tr -d '\r') || box=""
[ "${box#*$'\t'}" = "请勿重复启动！" ] || fail "late: a start while the restart was watched showed no box (got '$box')"
! log_has 'restart watch: the new program has started' ||
  fail "late: the second start came after the watch's outcome, not while it waited"
echo "late: the player's start while the restart was watched lost to the new copy, which was still starting"
probe press 1 10000 >/dev/null 2>&1 || fail "late: the box could not be pressed"
wait_until 120 log_has 'restart watch: the new program has started' || fail "late: the watch did not keep the late program"
main_window_open || fail "late: the main window did not open"
watch_lines
[ ! -e "$install_dir/Velkora.rejected" ] || fail "late: the release was rejected"
cmp -s "$install_dir/Velkora.exe" "$late_exe" || fail "late: the program was rolled back"
stop_velkora

echo "--- a release that fails before its window: no box, rolled back, rejected"
release 5.1.2 Velkora.exe="$fails_exe" data.pak="$work/data-v1"
fresh_install
start_installed
wait_until 90 test -e "$install_dir/Velkora.rejected" || fail "fails: the release was not rejected"
wait_until 60 log_has 'rollback: the previous program is back in place' || fail "fails: the previous program is not back"
log_has 'start: failed before the window, telling the restart watch: this test release fails at start' || fail "fails: the failure is not in the log"
log_has 'restart watch: it failed before its window' || fail "fails: the watch's outcome is not in the log"
main_window_open || fail "fails: the main window did not open"
box=$(probe box 3000 2>/dev/null | tr -d '\r') || box=""
[ -z "$box" ] || fail "fails: a box was shown: '$box'"
watch_lines
cmp -s "$install_dir/Velkora.exe" "$exe" || fail "fails: the previous program is not installed"
stop_velkora
# The next start keeps the previous program: never a second try.
start_installed
main_window_open || fail "fails: a later start did not reach the main window"
cmp -s "$install_dir/Velkora.exe" "$exe" || fail "fails: a later start installed the rejected release"
stop_velkora

echo "--- a first install that cannot be put in place: runs where it was started"
release 5.0.3 Velkora.exe="$exe" data.pak="$work/data-v1"
stop_velkora
rm -rf "$install_dir" "$work/launcher"
# A folder where the program belongs: the copy's rename is refused for good.
mkdir -p "$install_dir/Velkora.exe" "$work/launcher"
printf 'half' >"$install_dir/Velkora.exe.0123abcd.part" # an earlier copy cut short
cp "$exe" "$work/launcher/Velkora.exe"
(cd "$work" && wine "$(winepath -w "$work/launcher/Velkora.exe")" >/dev/null 2>&1 &)
launcher_pids() { pgrep -f "$(basename "$work").launcher.Velkora\\.exe" || true; }
launcher_gone() { test -z "$(launcher_pids)"; }
wait_until 60 has_window || fail "in place: no window"
# The update (which cannot put a program where the folder is) ends, then the
# program stays up with its main window.
wait_until 60 log_has 'update: .*files not updated' || fail "in place: the update did not end"
{ wait_until 60 shows_main && ! launcher_gone; } || fail "in place: the main window did not open"
shot in-place
[ -n "$(launcher_pids)" ] || fail "in place: the program does not run from where it was started"
no_velkora || fail "in place: a copy was started from the install folder"
log_has 'relaunch: none, the program runs from where it was started' || fail "in place: the log does not say why"
log_has 'install: .* copying .* failed: .*(5)' || fail "in place: the log does not give the system's error"
[ -z "$(find "$install_dir" -name '*.part')" ] || fail "in place: left behind: $(find "$install_dir" -name '*.part')"
for p in $(launcher_pids); do kill "$p" 2>/dev/null || true; done
rm -rf "$install_dir"

report_checks "busy-PC"
