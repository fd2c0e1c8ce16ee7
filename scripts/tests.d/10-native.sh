#!/usr/bin/env bash
# The native build and its test suite.
set -euo pipefail
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTARNQUILL_WERROR="${CI:+ON}" -DTARNQUILL_PEDANTIC="${CI:+ON}" -DTARNQUILL_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
# The media checks record in Chromium with the page tests' packages, which the
# private network below cannot fetch.
bash scripts/page_modules.sh
bash scripts/private_network.sh ctest --test-dir build --no-tests=error --output-on-failure -j"$(nproc)"
