#!/usr/bin/env bash
# The Windows build (mingw-w64, static) and its tests under Wine: the unit tests
# through the cross-compiling emulator, and the end-to-end test with a real
# Windows ffmpeg from the npm registry.
set -euo pipefail
build=build-win
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

cmake -S . -B "$build" --toolchain cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release -DTARNQUILL_WERROR="${CI:+ON}" -DTARNQUILL_PEDANTIC="${CI:+ON}" >/dev/null
cmake --build "$build" -j"$jobs"

# ffmpeg.exe 4.1 (libx264, aac, libvpx-vp9, libopus) for the end-to-end test.
ffmpeg_pkg="$build/npm/node_modules/@ffmpeg-installer/win32-x64"
if [[ ! -f "$ffmpeg_pkg/ffmpeg.exe" ]]; then
  if ! command -v npm >/dev/null; then
    sudo=()
    [[ $(id -u) -ne 0 ]] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends npm >/dev/null
  fi
  mkdir -p "$build/npm"
  [[ -f "$build/npm/package.json" ]] || echo '{"private": true}' > "$build/npm/package.json"
  # The package declares os "win32": --force installs it here all the same.
  (cd "$build/npm" && npm install --force --no-audit --no-fund --loglevel=error \
    @ffmpeg-installer/win32-x64@4.1.0)
fi

# The media checks record in Chromium with the page tests' packages, which the
# private network below cannot fetch.
bash scripts/page_modules.sh

# Make the Wine prefix once, before the tests start in parallel: a first start
# of several programs at once in a fresh prefix now and then fails without a word.
bash cmake/wine-run.sh "$PWD/$build/wineprefix" "$build/tests/command_line_test.exe" \
  --gtest_list_tests >/dev/null

# Wine creates sockets in its server process: a server of this prefix started
# outside the namespace below would bind port 5001 outside it. End it, so the
# tests run with one inside.
export WINEPREFIX="$PWD/$build/wineprefix"
wineserver -k 2>/dev/null || true
# Inside, one program runs before the tests start at once, so the server and its
# services are up (see cmake/wine-run.sh); the server is ended with the tests.
unshare -n bash -c "
  ip link set lo up
  bash cmake/wine-run.sh '$WINEPREFIX' '$build/tests/command_line_test.exe' --gtest_list_tests >/dev/null
  status=0
  ctest --test-dir '$build' --output-on-failure -j$jobs || status=\$?
  wineserver -k || true
  exit \$status
"
