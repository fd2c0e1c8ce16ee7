#!/usr/bin/env bash
# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNQUILL_WERROR="${CI:+ON}" -DTARNQUILL_SANITIZE=address,undefined -DTARNQUILL_BUILD_TESTS=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
# The media checks record in Chromium with the page tests' packages, which the
# private network below cannot fetch.
bash scripts/page_modules.sh
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  bash scripts/private_network.sh ctest --test-dir build-asan --no-tests=error --output-on-failure -j"$(nproc)"
