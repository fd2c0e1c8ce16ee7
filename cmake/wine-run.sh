#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix, quietly and without a
# display. The prefix is made on first use, once, even when several programs
# start at the same time.
# Usage: wine-run.sh PREFIX PROGRAM.exe [ARGS...]
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix
export WINEDEBUG=-all
# No Mono or Gecko prompts, no window.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
unset DISPLAY WAYLAND_DISPLAY

wine=wine
[[ -x /usr/lib/wine/wine64 ]] && wine=/usr/lib/wine/wine64

if [[ ! -f "$prefix/.tarnquill-ready" ]]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [[ ! -f "$prefix/.tarnquill-ready" ]]; then
      "$wine" wineboot -i >/dev/null 2>&1 || true
      wineserver -w || true
      touch "$prefix/.tarnquill-ready"
    fi
  ) 9>"$prefix.lock"
fi

exec "$wine" "$@"
