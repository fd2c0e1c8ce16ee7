#!/usr/bin/env bash
# The Windows build (mingw-w64, static) and its tests under Wine: the unit tests
# through the cross-compiling emulator, the end-to-end test with a real
# Windows ffmpeg from the npm registry, and the version checks with a current
# release cross-built from Debian's sources.
set -euo pipefail
build=build-win
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
release=8.1

# ffmpeg.exe of the current release (scripts/ffmpeg_build.sh; minutes the
# first time, then kept): built meanwhile, beside the program.
release_out=$(mktemp -d "${TMPDIR:-/tmp}/tarnquill-release.XXXXXX")
TQ_FFMPEG_JOBS=${TQ_FFMPEG_JOBS:-$(nproc)} bash scripts/ffmpeg_build.sh "$release" windows \
  >"$release_out/path" 2>"$release_out/log" &
release_pid=$!
# Not left running when a step below fails.
trap 'wait "$release_pid" 2>/dev/null; rm -rf "$release_out"' EXIT
release_start=$SECONDS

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

status=0
release_ffmpeg=
if wait "$release_pid"; then
  release_ffmpeg=$(cat "$release_out/path")
  echo "ffmpeg $release for Windows: Debian's $(cat "$(dirname "$release_ffmpeg")/debian-version"), ready after $((SECONDS - release_start)) s"
else
  echo "FAIL - ffmpeg $release for Windows could not be built"
  status=1
fi
cat "$release_out/log"
# Empty when it could not be built: then its test is not there.
cmake -S . -B "$build" -DTARNQUILL_WINDOWS_RELEASE_FFMPEG="$release_ffmpeg" >/dev/null

# The media checks record in Chromium with the page tests' packages, which the
# private network below cannot fetch.
bash scripts/page_modules.sh

# Make the Wine prefixes once, before the tests start in parallel: a first
# start of several programs at once in a fresh prefix now and then fails
# without a word. The release's checks have a prefix of their own.
# Wine creates sockets in its server process: a server of a prefix started
# outside the namespace below would bind port 5001 outside it. End it, so the
# tests start their own inside.
prefix_pids=()
for prefix in wineprefix wineprefix-release; do
  (
    bash cmake/wine-run.sh "$PWD/$build/$prefix" "$build/tests/command_line_test.exe" \
      --gtest_list_tests >/dev/null
    WINEPREFIX="$PWD/$build/$prefix" wineserver -k 2>/dev/null || true
  ) &
  prefix_pids+=($!)
done
for pid in "${prefix_pids[@]}"; do wait "$pid"; done
# Inside, one program of the shared prefix runs before the tests start at once,
# so its server and services are up (see cmake/wine-run.sh); the server is
# ended with the tests.
shared="$PWD/$build/wineprefix"
unshare -n bash -c "
  ip link set lo up
  bash cmake/wine-run.sh '$shared' '$build/tests/command_line_test.exe' --gtest_list_tests >/dev/null
  result=0
  ctest --test-dir '$build' --output-on-failure -j$jobs || result=\$?
  WINEPREFIX='$shared' wineserver -k 2>/dev/null || true
  exit \$result
" || status=1
exit "$status"
