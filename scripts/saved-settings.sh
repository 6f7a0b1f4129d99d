# Sourced by wine-env.sh (and so by every script that runs tests): settings
# that a test changes outside its own scratch folder (the prefix's display
# scale, a registry key, a network namespace) are put back even when the run
# is killed midway. Before the change, the test records how to undo it in a
# file; after the change it undoes it and removes the file. A record whose
# process has ended is undone at the next start of any run, before anything
# reads the setting, and before a new record of the same setting is made: so
# what a new record saves is the setting as it was before the killed run,
# never the value that run left behind.
#
#   velkora_setting_save NAME COMMAND [ARGS...]
#       undoes a record of NAME left by an ended process, then records
#       COMMAND ARGS (run with bash, from any folder) as the way to put NAME
#       back. The owner is the process VELKORA_SETTING_OWNER names (a test
#       runner that lives longer than this shell), else this shell.
#       Fails when a live process holds a record of NAME: two runs change
#       the same setting, which their lock should have prevented.
#   velkora_setting_restore NAME
#       runs the record of NAME and removes it (nothing when there is none).
#   velkora_settings_restore_ended
#       undoes every record whose owner has ended.
#
# Records live in VELKORA_SAVED_SETTINGS (build/saved-settings of the
# checkout): one file per setting, a line "owner PID STARTTIME" and then the
# command, quoted for bash.

VELKORA_SAVED_SETTINGS=${VELKORA_SAVED_SETTINGS:-${VELKORA_ROOT:?}/build/saved-settings}

# A process's start time in clock ticks since boot: with its id it names the
# process even after the id has been handed to another.
velkora_process_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # Field 22; the command name (field 2) may hold spaces, so count after ')'.
  stat=${stat##*) }
  set -- $stat
  echo "${20}"
}

velkora_setting_owner_alive() { # record file
  local pid start
  read -r _ pid start <"$1" || return 1
  [ -n "$pid" ] && [ "$(velkora_process_start "$pid")" = "$start" ]
}

velkora_setting_restore() {
  local record=$VELKORA_SAVED_SETTINGS/$1
  [ -f "$record" ] || return 0
  if ! tail -n +2 "$record" | (cd / && bash); then
    echo "velkora_setting_restore: putting back $1 failed; its record stays in $record" >&2
    return 1
  fi
  rm -f "$record"
}

velkora_settings_restore_ended() {
  local record
  [ -d "$VELKORA_SAVED_SETTINGS" ] || return 0
  for record in "$VELKORA_SAVED_SETTINGS"/*; do
    [ -f "$record" ] || continue
    if ! velkora_setting_owner_alive "$record"; then
      echo "putting back $(basename "$record"), left changed by a run that ended midway" >&2
      velkora_setting_restore "$(basename "$record")" || true
    fi
  done
}

velkora_setting_save() {
  local name=$1
  shift
  local record=$VELKORA_SAVED_SETTINGS/$name
  mkdir -p "$VELKORA_SAVED_SETTINGS"
  if [ -f "$record" ]; then
    if velkora_setting_owner_alive "$record"; then
      echo "velkora_setting_save: $name is being changed by process $(cut -d' ' -f2 "$record")" >&2
      return 1
    fi
    velkora_setting_restore "$name" || return 1
  fi
  local owner=${VELKORA_SETTING_OWNER:-$$} start
  start=$(velkora_process_start "$owner") || {
    echo "velkora_setting_save: no process $owner" >&2
    return 1
  }
  {
    echo "owner $owner $start"
    printf '%q ' "$@"
    echo
  } >"$record.new"
  mv -f "$record.new" "$record"
}
