# Sourced by the update end-to-end scripts: the install folder of the prefix,
# waiting, the program's processes and windows, screenshots and releases.
# The caller sets work (its scratch folder), shots (the screenshot folder) and
# tree (the published tree nginx serves) before it calls these.

fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}

local_appdata_win=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
local_appdata=$(winepath -u "$local_appdata_win" 2>/dev/null)
install_dir=$local_appdata/Velkora
install_dir_win="$local_appdata_win\\Velkora"
installed_win="$install_dir_win\\Velkora.exe"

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
