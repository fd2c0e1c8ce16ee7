#!/usr/bin/env bash
# The libFuzzer targets (clang, with ASan+UBSan), each run for a short while on
# its seed corpus in fuzz/corpus. New inputs go to build-fuzz/corpus, so the
# seeds in the repository stay as they are; a crash, a sanitizer report or a
# failed check fails the stage and leaves the input in build-fuzz/artifacts.
set -euo pipefail
seconds=25
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNQUILL_WERROR="${CI:+ON}" -DTARNQUILL_PEDANTIC="${CI:+ON}" \
  -DTARNQUILL_FUZZ=ON -DTARNQUILL_SANITIZE=address,undefined -DTARNQUILL_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"

targets=(names options upload multipart session)
mkdir -p build-fuzz/artifacts
pids=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" \
    "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"build-fuzz/fuzz_$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "build-fuzz/fuzz_$t.log" || true)"
  else
    echo "fuzz_$t FAILED:"
    tail -n 60 "build-fuzz/fuzz_$t.log"
    status=1
  fi
done
exit "$status"
