# Shared by the Windows end-to-end scripts: counted checks, waits, and the
# prefix's temporary folder. Source it after setting `wine` (the command that
# runs a Windows program in the test's prefix), `prefix` (that prefix) and
# `work` (the test's folder).

# Whatever the test started in the prefix ends with it, also when a check fails
# half-way (the test runs alone, so nothing else runs there).
finish() {
  [[ -n "${restore_tmp_on_exit:-}" ]] && restore_tmp
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
}
trap finish EXIT

failures=0
checks=0

check() {  # check WHAT COMMAND...
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then
    echo "ok   - $what"
  else
    echo "FAIL - $what"
    failures=$((failures + 1))
    return 1
  fi
}

# Failure reports show at most the first 300 characters of each text.
same() { [[ "$1" == "$2" ]] || { printf '  expected: %q\n  actual:   %q\n' "${2:0:300}" "${1:0:300}"; return 1; }; }
contains() { [[ "$1" == *"$2"* ]] || { printf '  %q\n  does not contain %q\n' "${1:0:300}" "${2:0:300}"; return 1; }; }

# The port is served while the banner's probe runs: waits up to 30 s for the
# banner's last lines (the credit, then an empty line) in file $1.
wait_for_banner() {
  for _ in $(seq 1 300); do
    [[ "$(tail -n 2 "$1" 2>/dev/null | head -n 1)" == "제작자 :"* ]] && return 0
    sleep 0.1
  done
  return 1
}

# "true" or "false": what /api/check-ffmpeg says of ffmpeg.
ffmpeg_available() {
  curl -s --max-time 60 http://127.0.0.1:5001/api/check-ffmpeg |
    python3 -c 'import json, sys; print(str(json.load(sys.stdin).get("available")).lower())'
}

# Waits up to 30 s for port 5001 to serve; with a PID, no longer than that
# process lives.
wait_for_port() {
  for _ in $(seq 1 300); do
    curl -s -o /dev/null --max-time 2 http://127.0.0.1:5001/favicon.ico && return 0
    [[ -n ${1:-} ]] && ! kill -0 "$1" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}

# serving OUT ERR COMMAND...: starts COMMAND in the background in the test's
# folder, its output in OUT and ERR, sets `pid`, and waits for it to serve.
# Wine has now and then ended a start at once with status 1 before the
# program ran (nothing in OUT or ERR, where the program says why it cannot
# start; seen on a busy machine with its disk nearly full): such a start is
# said and made once more.
serving() {
  local out=$1 err=$2 attempt status
  shift 2
  for attempt in 1 2; do
    (cd "$work" && exec "$@" >"$out" 2>"$err") &
    pid=$!
    wait_for_port "$pid" && return 0
    kill -0 "$pid" 2>/dev/null && return 1
    wait "$pid"
    status=$?
    if [[ -s $out || -s $err || $attempt == 2 ]]; then
      printf '  ended with status %s before serving; it wrote:\n%s\n' "$status" \
        "$(cat "$out" "$err" | head -c 600)"
      return 1
    fi
    echo "  note: the start ended with status $status before the program said a word; starting again"
  done
}

# Waits up to $2 seconds (tenths allowed) for process $1; its exit status, or
# 124 when it had to be killed.
wait_exit() {
  local pid=$1 tenths
  tenths=$(awk "BEGIN { print int($2 * 10) }")
  for _ in $(seq 1 "$tenths"); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      return $?
    fi
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 124
}

# Temporary files go to a folder of the test's: Wine takes TMP and TEMP from
# the registry when a program starts. The user's environment key is kept as it
# was, to be put back exactly (the prefix is shared with the other tests).
save_environment() { "${wine[@]}" reg export 'HKCU\Environment' "$work/environment.reg" /y >/dev/null 2>&1; }
set_tmp() {
  "${wine[@]}" reg add 'HKCU\Environment' /v TMP /d "$1" /f >/dev/null 2>&1
  "${wine[@]}" reg add 'HKCU\Environment' /v TEMP /d "$1" /f >/dev/null 2>&1
}
restore_tmp() { "${wine[@]}" reg import "$work/environment.reg" >/dev/null 2>&1; }
