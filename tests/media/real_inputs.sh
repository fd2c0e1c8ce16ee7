#!/usr/bin/env bash
# The media checks end to end: makes the inputs (make_inputs.sh), starts the
# program on port 5001 and converts each (check_inputs.sh). Natively with
# ffmpeg from PATH; with FFMPEG_EXE and WINE_RUN PREFIX, the Windows program
# under Wine with that ffmpeg.exe in ffmpeg_bin\ beside it.
# With FFMPEG alone, the native program with that ffmpeg in ffmpeg_bin/ beside
# it (the checks' own ffmpeg and ffprobe still come from PATH), and then also
# version_checks.sh (segments, progress, a cancel) with it;
# TQ_MEDIA_CHECKS=versions runs only those, also under Wine: then PREFIX must
# be a Wine prefix of the test's own, whose temporary folder it sets.
# Binds port 5001: run it in a network namespace of its own.
# Usage: real_inputs.sh BIN_DIR [FFMPEG_EXE WINE_RUN PREFIX | FFMPEG]
set -uo pipefail
bin=$1 ffmpeg_exe=${2:-} wine_run=${3:-} prefix=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
export LC_ALL=C.UTF-8

# The version checks make their own input.
if [[ ${TQ_MEDIA_CHECKS:-all} != versions ]]; then
  bash "$here/make_inputs.sh" "$bin/media-inputs" || { echo "FAIL - the inputs could not be made"; exit 1; }
fi
# TQ_MEDIA_WORK: a folder of its own for runs side by side.
work=${TQ_MEDIA_WORK:-$bin/media-work}
rm -rf "$work"
mkdir -p "$work/program"

if [[ -n $ffmpeg_exe && -z $wine_run ]]; then
  mkdir -p "$work/tmp" "$work/program/ffmpeg_bin"
  cp "$bin/tarnquill" "$work/program/"
  cp -r "$bin/templates" "$work/program/"
  ln -s "$(realpath "$ffmpeg_exe")" "$work/program/ffmpeg_bin/ffmpeg"
  (cd "$work" && TMPDIR=$work/tmp exec "$work/program/tarnquill" >"$work/server.log" 2>&1) &
elif [[ -n $ffmpeg_exe ]]; then
  if [[ ! -f $ffmpeg_exe ]]; then
    echo "SKIP: no Windows ffmpeg at $ffmpeg_exe (scripts/tests.d/30-windows.sh installs it)"
    exit 77
  fi
  # A server of this prefix started elsewhere would bind the port outside
  # this namespace: end it, the program starts a fresh one here.
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  cp "$bin/tarnquill.exe" "$work/program/"
  cp -r "$bin/templates" "$work/program/"
  mkdir -p "$work/program/ffmpeg_bin"
  ln -s "$(realpath "$ffmpeg_exe")" "$work/program/ffmpeg_bin/ffmpeg.exe"
  if [[ ${TQ_MEDIA_CHECKS:-all} == versions ]]; then
    # The checks look into the server's temporary folder: Wine takes it from
    # the registry when a program starts.
    mkdir -p "$work/tmp"
    for name in TMP TEMP; do
      "$wine_run" "$prefix" reg add 'HKCU\Environment' /v "$name" /d "Z:${work//\//\\}\\tmp" /f >/dev/null 2>&1
    done
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  fi
  (cd "$work" && exec "$wine_run" "$prefix" "$work/program/tarnquill.exe" >"$work/server.log" 2>&1) &
else
  # A temporary folder of its own: other copies of the program on this
  # machine (other test runs) keep theirs apart.
  mkdir -p "$work/tmp"
  (cd "$work" && TMPDIR=$work/tmp exec "$bin/tarnquill" >"$work/server.log" 2>&1) &
fi
pid=$!
for _ in $(seq 1 600); do
  curl -s -o /dev/null --max-time 2 http://127.0.0.1:5001/favicon.ico && break
  sleep 0.1
done

status=0
if [[ ${TQ_MEDIA_CHECKS:-all} != versions ]]; then
  bash "$here/check_inputs.sh" "$bin/media-inputs" "$work/out"
  status=$?
fi
if [[ -n $ffmpeg_exe && -z $wine_run ]]; then
  bash "$here/version_checks.sh" "$bin/version-inputs" "$work/out" "$work/tmp" \
    "$work/program/ffmpeg_bin/ffmpeg" || status=1
elif [[ -n $wine_run && ${TQ_MEDIA_CHECKS:-all} == versions ]]; then
  bash "$here/version_checks.sh" "$bin/version-inputs" "$work/out" "$work/tmp" \
    "Z:${work//\//\\}\\program\\ffmpeg_bin\\ffmpeg.exe" || status=1
fi

curl -s -o /dev/null --max-time 10 http://127.0.0.1:5001/api/exit
for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
if [[ -n $wine_run ]]; then WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; fi
[[ $status -eq 0 ]] && rm -rf "$work/out"
exit "$status"
