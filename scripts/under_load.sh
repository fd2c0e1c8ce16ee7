#!/usr/bin/env bash
# Runs a command while another program keeps every core busy, as a user's
# machine may be encoding, compiling or gaming while the tests run; the load
# stops when the command ends, however it ends. The exit status is the
# command's.
#
# Usage: scripts/under_load.sh [--cpus N] COMMAND [ARG...]
#   --cpus N  keep N cores busy instead of all of them
# For example: bash scripts/under_load.sh bash scripts/test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

cpus=$(nproc)
if [[ ${1:-} == --cpus ]]; then
  cpus=${2:?"--cpus needs a number"}
  shift 2
fi
[[ $# -gt 0 ]] || { echo "usage: $0 [--cpus N] COMMAND [ARG...]" >&2; exit 2; }
bash "$here/setup.sh" load

# In a session of its own, so the whole load (stress-ng and its workers) is
# stopped as one group, and the command's Ctrl+C does not reach it first.
# Its only words are the warning that it was stopped early, which it is.
setsid stress-ng --cpu "$cpus" --quiet 2>/dev/null &
load=$!
# A start that fails at once (a bad --cpus) is reported, not run without load.
sleep 0.5
kill -0 "$load" 2>/dev/null || { echo "under_load: stress-ng did not start" >&2; exit 1; }
stop_load() {
  kill -TERM -- "-$load" 2>/dev/null || true
  wait "$load" 2>/dev/null || true
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "under_load: $cpus of $(nproc) cores kept busy by stress-ng while: $*" >&2
start=$SECONDS
status=0
"$@" || status=$?
echo "under_load: ended with status $status in $((SECONDS - start)) s; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exit "$status"
