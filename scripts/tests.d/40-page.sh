#!/usr/bin/env bash
# The page in headless Chromium against the real server and real ffmpeg.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The server and the stub ffmpeg; a no-op when the native stage built them.
[[ -f build/CMakeCache.txt ]] || cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target tarnquill fake_ffmpeg >/dev/null

bash scripts/page_modules.sh

# The server binds the fixed port 5001: keep it in a network namespace of its own.
run='ip link set lo up && cd tests/page && node --test page.test.mjs'
if unshare -n true 2>/dev/null; then
  unshare -n bash -c "$run"
else
  echo "40-page: no private network namespace here; running on the shared loopback" >&2
  bash -c "${run#ip link set lo up && }"
fi
