#!/usr/bin/env bash
# Stopping the Windows executables under Wine while a conversion runs, each way
# Wine can deliver: GET /api/exit, Ctrl+C typed on the console, taskkill
# without /F (WM_CLOSE to the program's windows) and the end of the session
# (wineboot --end-session), for the console program and the packaged one. Each
# time, within 2 s: the program has ended, the stand-in ffmpeg is gone and the
# temporary folder is empty. And killed outright (taskkill /F): ffmpeg ends
# with it all the same, its files left for the next start.
#
# Binds port 5001 and ends every program of the prefix: run it alone, in a
# network namespace of its own.
# Usage: stop.sh BIN_DIR FAKE_FFMPEG_EXE WINE_RUN WINEPREFIX
set -uo pipefail
bin=$1 fake_ffmpeg=$2 wine_run=$3 prefix=$4
wine=("$wine_run" "$prefix")
export LC_ALL=C.UTF-8

# A server of this prefix started outside this network namespace would bind
# the port there; the next program starts a fresh one here.
WINEPREFIX=$prefix wineserver -k 2>/dev/null || true

work=$bin/stop-work
rm -rf "$work"
mkdir -p "$work"
source "$(dirname "$0")/checks.sh"

# True while a process runs the ffmpeg.exe at the Windows path $1 (Wine shows
# the Windows path as the process's first argument).
ffmpeg_running() {
  local f
  for f in /proc/[0-9]*/cmdline; do
    [[ "$({ tr '\0' '\n' <"$f"; } 2>/dev/null | head -n1)" == "$1" ]] && return 0
  done
  return 1
}
gone_within() {  # gone_within SECONDS WINDOWS_PATH
  for _ in $(seq 1 $(($1 * 10))); do
    ffmpeg_running "$2" || return 0
    sleep 0.1
  done
  return 1
}

win_path() { printf 'Z:%s' "$1" | tr / '\\'; }

# Temporary files go to a folder of the test's; Wine takes TMP from the
# registry when a program starts.
tmp_unix="$work/tmp"
mkdir -p "$tmp_unix"
save_environment
set_tmp "$(win_path "$tmp_unix")"
restore_tmp_on_exit=1  # the prefix is shared with the other tests

head -c 4096 /dev/zero >"$work/clip.mp4"

# The console program with the stand-in ffmpeg in ffmpeg_bin, the packaged one
# with it in its bundle directory, and a browser opener that does nothing.
plain="$work/plain"
mkdir -p "$plain/ffmpeg_bin"
cp "$bin/tarnquill.exe" "$plain/"
cp -r "$bin/templates" "$plain/"
cp "$fake_ffmpeg" "$plain/ffmpeg_bin/ffmpeg.exe"
packaged="$work/packaged"
mkdir -p "$packaged/bundle"
cp "$bin/tarnquill-app.exe" "$packaged/"
cp -r "$bin/templates" "$packaged/bundle/"
cp "$fake_ffmpeg" "$packaged/bundle/ffmpeg.exe"
mkdir -p "$work/fakebin"
printf '#!/bin/sh\nexit 0\n' >"$work/fakebin/xdg-open"
chmod +x "$work/fakebin/xdg-open"

# stopping_during_a_conversion WHAT EXE_DIR EXE FFMPEG_DIR HOW
# HOW: exit, ctrl-c, taskkill, end-session.
stopping_during_a_conversion() {
  local what=$1 dir=$2 exe=$3 ffmpeg_dir=$4 how=$5 pid status
  local ffmpeg_win pid_file="$work/ffmpeg.pid" console="$work/console.fifo"
  ffmpeg_win=$(win_path "$ffmpeg_dir/ffmpeg.exe")
  rm -f "$pid_file" "$console"
  printf 'pid_file=%s\nsleep_ms=600000\n' "$(win_path "$pid_file" | sed 's/\\/\\\\/g')" \
    >"$ffmpeg_dir/ffmpeg.exe.conf"
  if [[ $how == ctrl-c ]]; then
    # On a terminal: Ctrl+C is typed into it. The terminal's shell ($SHELL,
    # often dash, which stays as the program's parent) must replace itself:
    # it would be in the terminal's foreground group too, and die of the
    # SIGINT with the status the test would see.
    mkfifo "$console"
    local cmd
    cmd="exec $(printf '%q ' "${wine[@]}" "$dir/$exe")"
    (cd "$work" && exec script -qfec "$cmd" /dev/null <"$console" >/dev/null 2>&1) &
    pid=$!
    exec 7>"$console"
    check "$what: serves" wait_for_port "$pid" || { kill -9 "$pid"; return; }
  else
    check "$what: serves" serving "$work/out" "$work/err" \
      env PATH="$work/fakebin:$PATH" "${wine[@]}" "$dir/$exe" || { kill -9 "$pid"; return; }
  fi
  curl -s --max-time 60 -o /dev/null -F "file=@$work/clip.mp4" -F output_format=mp4 \
    http://127.0.0.1:5001/api/convert &
  local upload=$!
  for _ in $(seq 1 200); do [[ -s "$pid_file" ]] && break; sleep 0.1; done
  check "$what: the conversion runs" test -s "$pid_file"
  check "$what: its two temporary files exist" same "$(ls -A "$tmp_unix" | wc -l)" 2

  case $how in
    exit) check "$what: /api/exit answers" \
            same "$(curl -s --max-time 2 http://127.0.0.1:5001/api/exit)" '{"ok":true}' ;;
    ctrl-c) printf '\003' >&7 ;;
    taskkill) "${wine[@]}" taskkill /im "$exe" >/dev/null 2>&1 & ;;
    end-session) "${wine[@]}" wineboot --end-session >/dev/null 2>&1 & ;;
  esac
  wait_exit "$pid" 2
  status=$?
  check "$what: the program ends with status 0 within 2 s" same "$status" 0
  check "$what: ffmpeg is gone" gone_within 2 "$ffmpeg_win"
  check "$what: the temporary folder is empty" same "$(ls -A "$tmp_unix")" ""
  [[ $how == ctrl-c ]] && exec 7>&-
  kill -9 "$pid" 2>/dev/null
  wait "$upload" 2>/dev/null
  # Whatever is left (a failed check) must not meet the next case.
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  rm -f "$tmp_unix"/*
}

# killed_outright WHAT EXE_DIR EXE FFMPEG_DIR
killed_outright() {
  local what=$1 dir=$2 exe=$3 ffmpeg_dir=$4 pid
  local ffmpeg_win pid_file="$work/ffmpeg.pid"
  ffmpeg_win=$(win_path "$ffmpeg_dir/ffmpeg.exe")
  rm -f "$pid_file"
  printf 'pid_file=%s\nsleep_ms=600000\n' "$(win_path "$pid_file" | sed 's/\\/\\\\/g')" \
    >"$ffmpeg_dir/ffmpeg.exe.conf"
  check "$what: serves" serving "$work/out" "$work/err" \
    env PATH="$work/fakebin:$PATH" "${wine[@]}" "$dir/$exe" || { kill -9 "$pid"; return; }
  curl -s --max-time 60 -o /dev/null -F "file=@$work/clip.mp4" -F output_format=mp4 \
    http://127.0.0.1:5001/api/convert &
  local upload=$!
  for _ in $(seq 1 200); do [[ -s "$pid_file" ]] && break; sleep 0.1; done
  check "$what: the conversion runs" test -s "$pid_file"
  "${wine[@]}" taskkill /f /im "$exe" >/dev/null 2>&1
  wait_exit "$pid" 10
  check "$what: ffmpeg ends with the program" gone_within 10 "$ffmpeg_win"
  check "$what: its files are left for the next start" same "$(ls -A "$tmp_unix" | wc -l)" 2
  kill -9 "$pid" 2>/dev/null
  wait "$upload" 2>/dev/null
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  rm -f "$tmp_unix"/*
}

killed_outright "console program, taskkill /F" "$plain" tarnquill.exe "$plain/ffmpeg_bin"
killed_outright "packaged program, taskkill /F" "$packaged" tarnquill-app.exe "$packaged/bundle"

for how in exit ctrl-c taskkill end-session; do
  stopping_during_a_conversion "console program, $how" "$plain" tarnquill.exe \
    "$plain/ffmpeg_bin" "$how"
done
for how in exit taskkill end-session; do
  stopping_during_a_conversion "packaged program, $how" "$packaged" tarnquill-app.exe \
    "$packaged/bundle" "$how"
done

echo "$((checks - failures)) passed, $failures failed"
[[ $failures -eq 0 ]]
