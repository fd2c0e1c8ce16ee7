#!/usr/bin/env bash
# The native build and its test suite.
set -euo pipefail
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTARNQUILL_WERROR="${CI:+ON}" -DTARNQUILL_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
bash scripts/private_network.sh ctest --test-dir build --no-tests=error --output-on-failure -j"$(nproc)"
