#!/usr/bin/env bash
# The ffmpeg releases users run, each serving the native program for real:
# 9.0, 8.1 and 7.1 (a small build without yadif, framecrc and the HDR filters)
# built from Debian's source packages and kept outside the checkout
# (scripts/ffmpeg_build.sh; built once, seconds afterwards), and Debian's own
# 5.1. With each: the media checks (MP4 and WebM, every frame at its own
# time), a WebM in segments with its progress, and cancels
# (tests/media/version_checks.sh). The native stage's build is used.
set -euo pipefail
if [[ ! -x build/tarnquill ]]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTARNQUILL_WERROR="${CI:+ON}" -DTARNQUILL_BUILD_TESTS=ON >/dev/null
  cmake --build build -j"$(nproc)"
fi
# The media checks record in Chromium with the page tests' packages, which the
# private network cannot fetch.
bash scripts/page_modules.sh
export TQ_FFMPEG_JOBS=${TQ_FFMPEG_JOBS:-$(nproc)}
status=0
logs=$(mktemp -d "${TMPDIR:-/tmp}/tarnquill-versions.XXXXXX")
trap 'rm -rf "$logs"' EXIT

# The builds one after another (each on every core; scripts/test.sh starts
# them early, and a build under way is waited for), then the checks with
# every ffmpeg at once, each with a server, a network and a folder of its own.
names=() ffmpegs=() settings=()
while read -r version variant; do
  start=$SECONDS
  if ! ffmpeg=$(bash scripts/ffmpeg_build.sh "$version" "$variant"); then
    echo "FAIL - ffmpeg $version ($variant) could not be built"
    status=1
    continue
  fi
  echo "ffmpeg $version ($variant): Debian's $(cat "$(dirname "$ffmpeg")/debian-version"), ready in $((SECONDS - start)) s"
  names+=("$version-$variant") ffmpegs+=("$ffmpeg")
  lacks=
  [[ $variant == minimal ]] && lacks="yadif tonemap framecrc"
  settings+=("TQ_FFMPEG_LACKS=$lacks")
done < <(bash scripts/ffmpeg_build.sh --releases)
# Debian's 5.1 converts the media checks' inputs in the native stage already.
names+=(5.1-debian) ffmpegs+=("$(command -v ffmpeg)") settings+=(TQ_MEDIA_CHECKS=versions)

# The inputs once, before the runs that share them.
bash scripts/private_network.sh bash tests/media/make_inputs.sh "$PWD/build/media-inputs"
pids=()
for i in "${!names[@]}"; do
  (
    start=$SECONDS
    if env "${settings[$i]}" TQ_MEDIA_WORK="$PWD/build/media-work-${names[$i]}" \
        bash scripts/private_network.sh bash tests/media/real_inputs.sh "$PWD/build" "${ffmpegs[$i]}" \
        >"$logs/${names[$i]}.log" 2>&1; then
      echo "passed in $((SECONDS - start)) s" >"$logs/${names[$i]}.status"
    else
      echo "FAILED in $((SECONDS - start)) s" >"$logs/${names[$i]}.status"
    fi
  ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
for i in "${!names[@]}"; do
  echo "--- ffmpeg ${names[$i]}: ${ffmpegs[$i]}"
  cat "$logs/${names[$i]}.log"
  echo "--- ffmpeg ${names[$i]}: $(cat "$logs/${names[$i]}.status")"
  grep -q '^passed' "$logs/${names[$i]}.status" || status=1
done
exit "$status"
