# Sourced by the update end-to-end scripts: the install folder of the prefix,
# waiting, the program's processes and windows, screenshots and releases.
# The caller sets work (its scratch folder), shots (the screenshot folder),
# tree (the published tree nginx serves) and probe_exe (velkora-winprobe)
# before it calls these.

fails=0
failed_checks=()
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
  failed_checks+=("$*")
}

# The run's one deadline, VELKORA_E2E_SECONDS after it started (below
# ctest's limit for the test, less the time the clean-up needs): every wait
# draws from it, so that a program that hangs or never shows its window fails
# the checks that waited for it, each naming itself, instead of ctest ending
# the run. Only a hang reaches it.
velkora_deadline=$((SECONDS + ${VELKORA_E2E_SECONDS:-500}))
past_deadline() { [ "$SECONDS" -ge "$velkora_deadline" ]; }
# velkora-winprobe COMMAND ARGS... WAIT_MS: its wait never past the deadline;
# past it, fails at once without starting it.
probe() {
  past_deadline && return 1
  local wait=${*: -1}
  wine "$probe_exe" "${@:1:$#-1}" "$(remaining_ms "$wait")"
}
# Milliseconds a tool may wait for something: $1 at most, never past the deadline.
remaining_ms() {
  local left=$(((velkora_deadline - SECONDS) * 1000))
  if [ "$left" -lt 0 ]; then left=0; fi
  if [ "$left" -lt "$1" ]; then echo "$left"; else echo "$1"; fi
}
# Ends the run: the checks that failed, one a line, and the status. A run
# that stops on an error of its own says where, and still lists them.
checks_reported=""
trap 'if [ -z "$checks_reported" ] && [ "$fails" -ne 0 ]; then
  echo "the run stopped at line $LINENO; $fails checks had failed:" >&2
  printf "  %s\n" "${failed_checks[@]}" >&2
fi' ERR
report_checks() { # what
  checks_reported=1
  if [ "$fails" -ne 0 ]; then
    echo "$fails $1 checks failed:" >&2
    printf '  %s\n' "${failed_checks[@]}" >&2
    if [ "$SECONDS" -ge "$velkora_deadline" ]; then
      echo "(the run reached its deadline of ${VELKORA_E2E_SECONDS:-500} s: the waits after it failed at once)" >&2
    fi
    exit 1
  fi
  echo "$1: all checks passed"
}

local_appdata_win=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
local_appdata=$(winepath -u "$local_appdata_win" 2>/dev/null)
install_dir=$local_appdata/Velkora
install_dir_win="$local_appdata_win\\Velkora"
installed_win="$install_dir_win\\Velkora.exe"

# Waits until the command succeeds, up to $1 seconds and never past the
# deadline.
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  if [ "$end" -gt "$velkora_deadline" ]; then end=$velkora_deadline; fi
  # Past the deadline the run is failing already: each check fails at once,
  # without starting the tools it would ask.
  if [ "$SECONDS" -ge "$velkora_deadline" ]; then return 1; fi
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
# What the program's window shows, told by what only one of its two windows
# draws (their background is the same): "main" when the list's chrome is
# drawn (column headings, status legend, the hint below the list), "update"
# when the progress bar's label is drawn and none of the chrome; nothing when
# there is no window or neither is drawn yet. Rectangles in units of the
# 522 x 330 layout, scaled to the window's size. The screenshot is kept as
# $work/shows.png.
velkora_shows() {
  local geometry x y w h
  past_deadline && return 0
  geometry=$(wine "$probe_exe" window 1000 2>/dev/null | tr -d '\r') || return 0
  read -r x y w h _ <<<"$geometry"
  [ -n "${h:-}" ] || return 0
  import -window root -crop "${w}x${h}+${x}+${y}" +repage "$work/shows.png" 2>/dev/null || return 0
  local rect share chrome=0 bare=0
  for rect in "30 131 460 16" "288 104 220 16" "140 305 240 16"; do
    share=$(velkora_bright_share "$w" $rect)
    if awk -v v="$share" 'BEGIN { exit !(v > 0.01) }'; then
      chrome=$((chrome + 1))
    elif awk -v v="$share" 'BEGIN { exit !(v == 0) }'; then
      bare=$((bare + 1))
    fi
  done
  if [ "$chrome" -eq 3 ]; then
    echo main
  elif [ "$bare" -eq 3 ] &&
    awk -v v="$(velkora_bright_share "$w" 111 212 300 20)" 'BEGIN { exit !(v > 0) }'; then
    echo update
  fi
}
# The share of near-white (text) pixels of $work/shows.png in a rectangle of
# layout units, for a window WIDTH pixels wide.
velkora_bright_share() { # width x y w h
  local geometry
  geometry=$(awk -v s="$1" -v x="$2" -v y="$3" -v w="$4" -v h="$5" '
    function r(n) { return int(n * s / 522 + 0.5) }
    BEGIN { printf "%dx%d+%d+%d", r(x + w) - r(x), r(y + h) - r(y), r(x), r(y) }')
  convert "$work/shows.png" -crop "$geometry" +repage -colorspace Gray -threshold 75% \
    -format '%[fx:mean]' info: 2>/dev/null || echo 0
}
shows_main() { [ "$(velkora_shows)" = main ]; }
shows_update() { [ "$(velkora_shows)" = update ]; }
# Either of the program's windows, drawn.
has_window() { [ -n "$(velkora_shows)" ]; }
no_velkora() { test -z "$(velkora_pids)"; }
# The program is past its update window and up with its main window: it
# shows the list's chrome and still runs.
main_window_open() {
  wait_until 60 shows_main && ! no_velkora
}
stop_velkora() {
  local p
  for p in $(velkora_pids); do
    kill "$p" 2>/dev/null || true
  done
  wait_until 10 no_velkora || true
}

# A screenshot once the window has drawn a frame (the screen is not black).
drawn() {
  import -window root "$shots/$1.png" 2>/dev/null &&
    [ "$(convert "$shots/$1.png" -format '%[fx:mean>0.01]' info: 2>/dev/null)" = 1 ]
}
shot() {
  wait_until 5 drawn "$1" || true
}

# Publishes a release: the version, then name=path pairs (names may hold folders).
release() {
  local version=$1
  shift
  rm -rf "$work/release" "$tree"
  mkdir -p "$work/release"
  local pair
  for pair in "$@"; do
    mkdir -p "$(dirname "$work/release/${pair%%=*}")"
    cp "${pair#*=}" "$work/release/${pair%%=*}"
  done
  velkora_publish_tree "$version" "$work/release" "$tree"
}
