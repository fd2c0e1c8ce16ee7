#!/usr/bin/env bash
# The suite under ThreadSanitizer: the conversion gate, the exit task and
# concurrent probes run on the HTTP layer's threads. halt_on_error makes a race
# fail the test even in a child that leaves through _exit.
#
# The HTTP library is Debian's uninstrumented shared build. Its function-local
# statics (std::regex objects) are published by an inline guard check that
# ThreadSanitizer cannot see, so memcmp/memcpy calls made from inside it would
# be reported as races; ignore_noninstrumented_modules drops reports from
# interceptors called by uninstrumented code only. Our own code stays checked.
set -euo pipefail
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNQUILL_SANITIZE=thread -DTARNQUILL_BUILD_TESTS=ON >/dev/null
cmake --build build-tsan -j"$(nproc)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1 \
  ctest --test-dir build-tsan --no-tests=error --output-on-failure -j"$(nproc)"
