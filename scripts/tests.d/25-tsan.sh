#!/usr/bin/env bash
# The suite under ThreadSanitizer: the conversion gate, the exit task, the
# server's I/O thread beside its worker threads, and concurrent probes.
# halt_on_error makes a race fail the test even in a child that leaves through
# _exit. The media checks are left out here: they add real inputs for ffmpeg,
# not threads; the native and ASan stages run them.
set -euo pipefail
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNQUILL_WERROR="${CI:+ON}" -DTARNQUILL_SANITIZE=thread -DTARNQUILL_BUILD_TESTS=ON >/dev/null
cmake --build build-tsan -j"$(nproc)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  bash scripts/private_network.sh ctest --test-dir build-tsan --no-tests=error -E '^media_inputs$' --output-on-failure -j"$(nproc)"
