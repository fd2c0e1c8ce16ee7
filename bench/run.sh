#!/usr/bin/env bash
# Benchmarks: builds a Release build, then measures inside a network namespace of
# its own (the server binds the fixed port 5001) and prints a table.
#   bash bench/run.sh            full run (5-12 minutes on 16 cores), writes bench/RESULTS.md
#   bash bench/run.sh --studies  the same with the one-off studies (about 3 minutes more)
#   bash bench/run.sh --quick    tiny inputs, one run each: checks that the harness works
# Other options go to bench/bench.py (--only FIGURES, --keep, --results FILE).
# BENCH_BUILD_DIR picks the build directory (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BENCH_BUILD_DIR:-build-bench}

if [[ -z "${TQ_BENCH_IN_NAMESPACE:-}" ]]; then
  bash scripts/setup.sh build test bench
  jobs=$(nproc)
  (( jobs > 8 )) && jobs=8
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTARNQUILL_BUILD_BENCH=ON >/dev/null
  cmake --build "$build_dir" -j"$jobs" \
    --target tarnquill tarnquill-app fake_ffmpeg tarnquill_templates bench_floor_server bench_refused_flood >/dev/null
  exec unshare -n env TQ_BENCH_IN_NAMESPACE=1 bash "$0" "$@"
fi

ip link set lo up
args=("$@")
quick=0
for a in "$@"; do [[ "$a" == --quick ]] && quick=1; done
if (( quick == 0 )) && [[ " $* " != *" --results "* && " $* " != *" --only "* ]]; then
  args+=(--results bench/RESULTS.md)
fi
exec python3 bench/bench.py --build-dir "$build_dir" "${args[@]}"
