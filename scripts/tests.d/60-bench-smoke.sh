#!/usr/bin/env bash
# The benchmark harness on tiny inputs, one run each (under a minute): it checks
# that the benchmark still works, the one-off studies included, and judges no
# figure.
set -euo pipefail
BENCH_BUILD_DIR=build bash bench/run.sh --quick --studies
