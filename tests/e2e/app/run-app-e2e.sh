#!/usr/bin/env bash
# Runs the Velkora.exe end-to-end tests (app.test.mjs) in this worktree's Wine
# prefix, on the current display or a new Xvfb. Usage: run-app-e2e.sh
# <windows build folder> [node --test options...]. Screenshots land in
# <build>/e2e-shots unless VELKORA_E2E_SHOTS names another folder.
set -euo pipefail
# The run's one deadline, VELKORA_E2E_SECONDS from now (ctest's limit for the
# test less the time the tests' hooks need to put things back): every wait of
# the tests draws from it (velkora-exe.mjs).
export VELKORA_E2E_DEADLINE_MS=$(($(date +%s%3N) + ${VELKORA_E2E_SECONDS:-480} * 1000))
here=$(cd "$(dirname "$0")" && pwd)
export VELKORA_ROOT=$(cd "$here/../../.." && pwd)
export VELKORA_WINDOWS_BUILD=$(cd "${1:?windows build folder}" && pwd)
shift
# shellcheck source=../../../scripts/wine-env.sh
. "$VELKORA_ROOT/scripts/wine-env.sh"
velkora_start_display
velkora_prepare_prefix
velkora_start_wineserver || true
trap 'if [ -n "$VELKORA_XVFB_PID" ]; then kill "$VELKORA_XVFB_PID" 2>/dev/null || true; fi' EXIT
if [ ! -d "$VELKORA_ROOT/tools/gamedig/node_modules/gamedig" ]; then
  (cd "$VELKORA_ROOT/tools/gamedig" && timeout 300 npm ci --no-audit --no-fund --loglevel=error)
fi
# One test at a time: they share the window, the mutex and the install folder.
exec node --test --test-concurrency=1 "$@" "${VELKORA_E2E_FILE:-$here/app.test.mjs}"
