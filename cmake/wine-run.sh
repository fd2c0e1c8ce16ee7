#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix, quietly and without a
# display. The prefix is made on first use, once, even when several programs
# start at the same time. Its graphics driver is Wine's null driver, so windows
# (never shown) exist without a display and can receive messages.
# Usage: wine-run.sh PREFIX PROGRAM.exe [ARGS...]
set -euo pipefail
# A failure of this script's own steps says so: otherwise the test would end
# with a status and not a word.
trap 'echo "wine-run.sh: a step before the program failed (status $?, line $LINENO)" >&2' ERR
prefix=$1
shift
export WINEPREFIX=$prefix
export WINEDEBUG=-all
# No Mono or Gecko prompts, no window.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
unset DISPLAY WAYLAND_DISPLAY

wine=wine
[[ -x /usr/lib/wine/wine64 ]] && wine=/usr/lib/wine/wine64

# "-2": prefixes made before the null driver was chosen are set up once more.
ready="$prefix/.tarnquill-ready-2"
if [[ ! -f "$ready" ]]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [[ ! -f "$ready" ]]; then
      "$wine" wineboot -i >/dev/null 2>&1 || true
      "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
      wineserver -w || true
      touch "$ready"
    fi
  ) 9>"$prefix.lock"
fi

# The prefix's server is started here, one program at a time, and kept for a
# while between programs: programs that start at once with no server running
# now and then pass and then never end. A running server makes this a no-op.
(
  flock 9
  wineserver -p30 >/dev/null 2>&1 9>&- || true
) 9>"$prefix.server.lock"

exec "$wine" "$@"
