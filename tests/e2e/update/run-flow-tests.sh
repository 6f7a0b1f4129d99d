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
# go to SHOTS_DIR. Every release is signed (publish-tree.sh) with the test
# keys that the build made in VELKORA_TEST_KEY_DIR and built into both
# programs; a case that edits update.txt signs the edited list again, unless
# what it tests is the edit itself.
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

export VELKORA_TEST_KEY=${VELKORA_TEST_KEY_DIR:?"set it to the build folder's update-test-keys"}/key-1.pem
[ -r "$VELKORA_TEST_KEY" ] || { echo "no test key at $VELKORA_TEST_KEY" >&2; exit 1; }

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
velkora_sign_tree 1.0.4 "$tree"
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
velkora_sign_tree 1.0.5 "$tree"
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
# The restart watch saw the new program up: its release is the installed one.
wait_until 30 grep -q '2\.0\.0' "$install_dir/Velkora.release" ||
  fail "restart: the installed release was not raised to 2.0.0"
[ ! -e "$install_dir/Velkora.release-pending" ] || fail "restart: the pending release stayed"

md5_of() { md5sum <"$1" | cut -d' ' -f1; }
list_line() { # file name: one list line for FILE under NAME
  printf '%s|%s|%s\r\n' "$(md5_of "$1")" "$(stat -c %s "$1")" "$2"
}

echo "--- the executable listed twice under names that differ in case: refused, even signed"
release 3.0.0 Velkora.exe="$next_exe" data.pak="$work/data-v1"
# A case-sensitive server serves both; the later entry names another program.
cp "$exe" "$tree/3.0.0/VELKORA.EXE"
list_line "$exe" VELKORA.EXE >>"$tree/3.0.0/update.txt"
velkora_sign_tree 3.0.0 "$tree"
stop_velkora
watch_pids
start_installed "$exe" "data v1"
wait_until 30 requested 3.0.0/update.sig || fail "twins: the signature was never asked for"
main_window_open || fail "twins: the main window did not open"
shot twins
unwatch_pids
started=$(sort -u "$work/pids" | wc -l)
[ "$started" -eq 1 ] || fail "twins: $started processes ran the installed program, not 1"
cmp -s "$install_dir/Velkora.exe" "$exe" || fail "twins: the executable changed"
! requested 3.0.0/Velkora.exe || fail "twins: a file of the refused release was downloaded"
grep -q 'release refused: the signature file .* is malformed: it names "VELKORA.EXE" twice' \
  "$install_dir/Velkora.log" || fail "twins: the log does not say why"

echo "--- an ill-formed name: skipped, the main window opens"
release 3.0.1 Velkora.exe="$exe" data.pak="$work/data-v2"
printf 'x' >"$tree/3.0.1/bad$(printf '\xff').txt"
printf '%s|1|bad\xff.txt\r\n' "$(printf 'x' | md5sum | cut -d' ' -f1)" >>"$tree/3.0.1/update.txt"
velkora_sign_tree 3.0.1 "$tree"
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
[ ! -e "$install_dir/Velkora.release-pending" ] || fail "rollback: the pending release stayed"
! grep -qs '4\.0\.0' "$install_dir/Velkora.release" || fail "rollback: the rejected release was recorded"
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

# --- Signed releases. Each case ends with the program up with its main window
# and the expected executable in place; the log's words and a screenshot of
# the update window's last label are kept for the record.
log=$install_dir/Velkora.log
start_again() { stop_velkora; (cd "$work" && wine "$installed_win" >/dev/null 2>&1 &); }
up_with() { # case, the executable expected
  main_window_open || fail "$1: the main window did not open"
  cmp -s "$install_dir/Velkora.exe" "$2" || fail "$1: the executable is not the expected one"
}
logged() { grep -qE "$1" "$log" 2>/dev/null; }
# The update window's last label, as the log keeps it.
window_said() { grep -q "update: the window says \"$1\"" "$log" 2>/dev/null; }
# What the log said about the release, for the record.
said() {
  echo "    log: $(grep -oE 'update: (release refused|the signature|.*download failed|[0-9]+ files not|release [0-9]+ is installed|every file is up|the window says).*' "$log" | tr '\n' '|')"
}
# The update window's last label stays 3 s after a refusal, 1 s otherwise.
label_shot() { # name, path whose request comes right before the label
  wait_until 30 requested "$2" || fail "$1: $2 was never asked for"
  shot "$1"
}

echo "--- a good signed release: taken"
release 7.0.0 Velkora.exe="$exe" data.pak="$work/data-v2"
start_installed "$exe" "data v1"
label_shot signed-good 7.0.0/data.pak
wait_until 30 grep -qx 'data v2' "$install_dir/data.pak" || fail "signed: data file not replaced"
up_with signed "$exe"
logged 'the signature of release [0-9]+ verifies with built-in key 1' || fail "signed: key 1 not logged"
window_said '更新完成！' || fail "signed: the window did not say it updated"
wait_until 10 grep -q '7\.0\.0' "$install_dir/Velkora.release" || fail "signed: release not recorded"
said

echo "--- update.txt changed after signing, another program and its right MD5 put in: not taken"
release 7.0.1 Velkora.exe="$next_exe" data.pak="$work/data-v1"
cp "$exits_exe" "$tree/7.0.1/Velkora.exe"
sed -i "s/^[0-9a-f]*|[0-9]*|Velkora.exe\r\$/$(md5_of "$exits_exe")|$(stat -c %s "$exits_exe")|Velkora.exe\r/" \
  "$tree/7.0.1/update.txt"
grep -q "$(md5_of "$exits_exe")" "$tree/7.0.1/update.txt" || fail "edited list: the edit did not take"
start_installed "$exe" "data v1"
label_shot signed-edited-list 7.0.1/Velkora.exe
up_with "edited list" "$exe"
[ ! -e "$install_dir/Velkora.old" ] || fail "edited list: the executable was set aside"
logged 'Velkora.exe: download failed: its size is not the signed' || fail "edited list: the log does not say why"
window_said '更新未完成：1 个文件未能更新' || fail "edited list: the window did not count the file"
said

echo "--- update.txt given a planted name with its right MD5 after signing: refused"
release 7.0.2 Velkora.exe="$next_exe" data.pak="$work/data-v2"
cp "$exits_exe" "$tree/7.0.2/version.dll"
list_line "$exits_exe" version.dll >>"$tree/7.0.2/update.txt"
start_installed "$exe" "data v1"
label_shot signed-planted 7.0.2/update.txt
up_with planted "$exe"
grep -qx 'data v1' "$install_dir/data.pak" || fail "planted: a file was replaced"
! requested 7.0.2/version.dll || fail "planted: the planted file was downloaded"
! requested 7.0.2/data.pak || fail "planted: a file of the refused release was downloaded"
logged 'release refused: update.txt lists "version.dll", which the signature does not name' ||
  fail "planted: the log does not say why"
window_said '更新文件校验失败！' || fail "planted: the window did not say the check failed"
said

echo "--- a file swapped on the server: not taken"
release 7.0.3 Velkora.exe="$next_exe" data.pak="$work/data-v2"
cp "$exits_exe" "$tree/7.0.3/Velkora.exe"
start_installed "$exe" "data v1"
label_shot signed-swapped 7.0.3/Velkora.exe
up_with swapped "$exe"
grep -qx 'data v2' "$install_dir/data.pak" || fail "swapped: the other file was not updated"
logged 'Velkora.exe: download failed: the digest does not match' || fail "swapped: the log does not say why"
window_said '更新未完成：1 个文件未能更新' || fail "swapped: the window did not count the file"
said

echo "--- the signature file missing: refused"
release 7.0.4 Velkora.exe="$next_exe" data.pak="$work/data-v2"
rm "$tree/7.0.4/update.sig"
start_installed "$exe" "data v1"
label_shot signed-missing 7.0.4/update.sig
up_with missing "$exe"
! requested 7.0.4/update.txt || fail "missing: update.txt was read"
grep -qx 'data v1' "$install_dir/data.pak" || fail "missing: a file was replaced"
logged 'release refused: the signature file .*7\.0\.4/update\.sig cannot be fetched: http get faile: 404' ||
  fail "missing: the log does not say why"
window_said '更新文件校验失败！' || fail "missing: the window did not say the check failed"
said

echo "--- signed with a key not built in: refused"
openssl ecparam -name prime256v1 -genkey -noout -out "$work/other-key.pem"
release 7.0.5 Velkora.exe="$next_exe" data.pak="$work/data-v2"
velkora_sign_tree 7.0.5 "$tree" "$work/other-key.pem"
start_installed "$exe" "data v1"
label_shot signed-other-key 7.0.5/update.sig
up_with "other key" "$exe"
! requested 7.0.5/update.txt || fail "other key: update.txt was read"
grep -qx 'data v1' "$install_dir/data.pak" || fail "other key: a file was replaced"
logged 'release refused: the signature in .* was made by no built-in key' || fail "other key: the log does not say why"
window_said '更新文件校验失败！' || fail "other key: the window did not say the check failed"
said

echo "--- an older signed release published again as the newest: refused"
release 8.0.0 Velkora.exe="$exe" data.pak="$work/data-v2"
newest=$(cat "$work/tree/.release-number")
start_installed "$exe" "data v1"
wait_until 30 grep -q '8\.0\.0' "$install_dir/Velkora.release" || fail "older: 8.0.0 not recorded"
up_with "older, first" "$exe"
release 7.9.0 Velkora.exe="$next_exe" data.pak="$work/data-v1"
velkora_sign_tree 7.9.0 "$tree" "" $((newest - 1))
start_again
label_shot signed-older 7.9.0/update.sig
up_with older "$exe"
! requested 7.9.0/update.txt || fail "older: update.txt was read"
grep -qx 'data v2' "$install_dir/data.pak" || fail "older: a file was put back"
logged "release refused: release $((newest - 1)) \(\"7\.9\.0\"\) is older than the installed release $newest" ||
  fail "older: the log does not say why"
window_said '更新文件校验失败！' || fail "older: the window did not say the check failed"
said

echo "--- the key rolled over to the second built-in key: taken"
printf 'data v3' >"$work/data-v3"
release 8.1.0 Velkora.exe="$exe" data.pak="$work/data-v3"
velkora_sign_tree 8.1.0 "$tree" "$VELKORA_TEST_KEY_DIR/key-2.pem"
start_again
label_shot signed-key-2 8.1.0/data.pak
wait_until 30 grep -qx 'data v3' "$install_dir/data.pak" || fail "key 2: data file not replaced"
up_with "key 2" "$exe"
logged 'the signature of release [0-9]+ verifies with built-in key 2' || fail "key 2: not logged"
window_said '更新完成！' || fail "key 2: the window did not say it updated"
said
stop_velkora

report_checks "update flow"
