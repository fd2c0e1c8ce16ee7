#!/usr/bin/env bash
# Installs what the tests need, then runs every test stage in scripts/tests.d.
# Every stage runs even when an earlier one fails; the exit status is non-zero
# when any failed.
#
# On a machine with 8 or more cores the stages run in two lanes at once: the
# native builds (native, sanitizers, fuzz) in one, the Windows build under Wine
# and the stages that wait on browsers and children in the other, after the
# native stage has built what they use. Each stage's output is printed whole
# when it ends. TQ_TEST_LANES=1 runs every stage one after the other.
set -euo pipefail
cd "$(dirname "$0")/.."
lists=()
for f in scripts/packages/*.txt; do lists+=("$(basename "$f" .txt)"); done
bash scripts/setup.sh "${lists[@]}"
# The npm packages that stages running at once share.
bash scripts/page_modules.sh

logs=$(mktemp -d "${TMPDIR:-/tmp}/tarnquill-stages.XXXXXX")
trap 'rm -rf "$logs"' EXIT

# The ffmpeg releases' stage builds them once (then they are cached). Started
# now at a low priority, the builds take the cores the stages leave idle (the
# stages under Wine wait much of the time); the stage waits for what is left.
# A build that fails here is tried again by the stage, whose log says why.
(
  export TQ_FFMPEG_JOBS=$(nproc)
  while read -r version variant; do
    nice -n 10 bash scripts/ffmpeg_build.sh "$version" "$variant" >/dev/null 2>&1 || true
  done < <(bash scripts/ffmpeg_build.sh --releases)
) &

# Runs one stage with its output in its own log, then prints that log whole
# (one lane at a time) and records how the stage ended.
run_stage() {
  local stage=$1 name start status
  name=$(basename "$stage" .sh)
  start=$SECONDS
  if bash "$stage" >"$logs/$name.log" 2>&1; then status=passed; else status=FAILED; fi
  {
    flock 9
    echo "=== ${stage}"
    cat "$logs/$name.log"
    echo "=== ${stage}: ${status} in $((SECONDS - start)) s"
  } 9>"$logs/print.lock"
  echo "$status" >"$logs/$name.status"
}

stages=(scripts/tests.d/*.sh)
# Stages that use the native build directory `build` once the native stage
# has made it, and the Windows stage, which shares nothing with the others.
second_lane=(30-windows 40-page 60-bench-smoke)
after_native=(40-page 60-bench-smoke)

in_list() {
  local want=$1; shift
  local item
  for item in "$@"; do [[ $item == "$want" ]] && return 0; done
  return 1
}

lanes=${TQ_TEST_LANES:-$(( $(nproc) >= 8 ? 2 : 1 ))}
if (( lanes >= 2 )); then
  first=() second=()
  for stage in "${stages[@]}"; do
    if in_list "$(basename "$stage" .sh)" "${second_lane[@]}"; then second+=("$stage"); else first+=("$stage"); fi
  done
  (
    for stage in "${first[@]}"; do
      run_stage "$stage"
      [[ $(basename "$stage" .sh) == 10-native ]] && touch "$logs/native.done"
    done
    touch "$logs/native.done"
  ) &
  first_lane=$!
  (
    for stage in "${second[@]}"; do
      if in_list "$(basename "$stage" .sh)" "${after_native[@]}"; then
        while [[ ! -e $logs/native.done ]]; do sleep 2; done
      fi
      run_stage "$stage"
    done
  ) &
  second_lane_pid=$!
  wait "$first_lane" || true
  wait "$second_lane_pid" || true
else
  for stage in "${stages[@]}"; do run_stage "$stage"; done
fi

passed=0
failed=()
for stage in "${stages[@]}"; do
  name=$(basename "$stage" .sh)
  if [[ $(cat "$logs/$name.status" 2>/dev/null) == passed ]]; then
    passed=$((passed + 1))
  else
    failed+=("$stage")
  fi
done
[[ ${#failed[@]} -gt 0 ]] && echo "failed stages: ${failed[*]}"
echo "stages: ${passed} passed, ${#failed[@]} failed, in ${SECONDS} s with ${lanes} lane(s)"
[[ ${#failed[@]} -eq 0 ]]
