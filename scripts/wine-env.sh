# Sourced by the project's scripts: the Wine prefix, display and server that
# Windows test executables run in. Nothing here installs packages.
VELKORA_ROOT=${VELKORA_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export WINEPREFIX=${WINEPREFIX:-$VELKORA_ROOT/build/wineprefix}
export WINEARCH=win64
export WINEDEBUG=-all
# mono/gecko installers are never wanted; a crashing program must not be caught
# by winedbg, which sometimes turns the crash into exit status 0.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
# Debian's Wine has no wine64-preloader, so nothing holds the addresses Windows
# fixes (the shared user data page at 0x7ffe0000) before the kernel puts the
# loader's heap at a random place up to 1 GiB above the loader (0x7d000000;
# 32 MiB on older kernels).
# About one start in several thousand the heap covers that page, and Wine ends
# at once with status 1, silently under WINEDEBUG=-all. Without address
# randomisation the heap follows the loader, 47 MiB below any fixed address:
# the wine commands in wine-bin turn it off for Wine and all it starts.
case ":$PATH:" in
*":$VELKORA_ROOT/scripts/wine-bin:"*) ;;
*) export PATH="$VELKORA_ROOT/scripts/wine-bin:$PATH" ;;
esac

# shellcheck source=saved-settings.sh
. "$VELKORA_ROOT/scripts/saved-settings.sh"

VELKORA_XVFB_PID=""

# Starts Xvfb on a free display unless one is already usable.
velkora_start_display() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    return 0
  fi
  local fd_file
  fd_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
  VELKORA_XVFB_PID=$!
  local i
  for i in $(seq 1 100); do
    [ -s "$fd_file" ] && break
    sleep 0.1
  done
  if [ ! -s "$fd_file" ]; then
    echo "Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$fd_file")"
  rm -f "$fd_file"
}

# Wine links the profile's Desktop, Documents, Downloads, Music, Pictures,
# Videos and Templates to the home folder. The tests delete files from the
# desktop and the program reads its server list there, so the project's
# prefix keeps real folders of its own: each link becomes an empty folder
# (what it led to stays untouched). Wine links only a folder that is missing,
# so they stay; a prefix prepared before is mended at its next use.
velkora_own_profile_folders() {
  local item
  while IFS= read -r -d '' item; do
    rm -f -- "$item"
    mkdir -- "$item"
  done < <(find "$WINEPREFIX/drive_c/users" -type l -print0 2>/dev/null)
}

# Makes the prefix once: boot, then the settings that tests rely on. Every
# later use first puts back what a killed run left changed.
velkora_prepare_prefix() {
  local stamp="$WINEPREFIX/.velkora-prepared"
  if [ -f "$stamp" ]; then
    velkora_own_profile_folders
    velkora_settings_restore_ended
    return 0
  fi
  mkdir -p "$WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1 || true
  wineserver -w
  velkora_own_profile_folders
  local reg
  reg=$(mktemp --suffix=.reg)
  # Without a window manager Wine waits 2 s on every window close unless
  # windows are unmanaged; Chinese text needs a font that has the glyphs.
  cat >"$reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine]
"Version"="win10"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
"Decorated"="N"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"SimSun"="WenQuanYi Micro Hei"
"Microsoft YaHei"="WenQuanYi Micro Hei"
"MS Song"="WenQuanYi Micro Hei"
"NSimSun"="WenQuanYi Micro Hei"
REG
  wine regedit /S "$(winepath -w "$reg" 2>/dev/null)" </dev/null >/dev/null 2>&1
  wineserver -w
  rm -f "$reg"
  touch "$stamp"
}

# One persistent wineserver for the whole run, warmed up so that the first
# program started under a pipe does not hand that pipe to Wine's services.
velkora_start_wineserver() {
  wineserver -p
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

velkora_stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$VELKORA_XVFB_PID" ]; then
    kill "$VELKORA_XVFB_PID" >/dev/null 2>&1 || true
    wait "$VELKORA_XVFB_PID" 2>/dev/null || true
    VELKORA_XVFB_PID=""
  fi
}
