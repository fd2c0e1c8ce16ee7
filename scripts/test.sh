#!/usr/bin/env bash
# Installs what the tests need, then runs every test stage in scripts/tests.d.
# Every stage runs even when an earlier one fails; the exit status is non-zero
# when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
lists=()
for f in scripts/packages/*.txt; do lists+=("$(basename "$f" .txt)"); done
bash scripts/setup.sh "${lists[@]}"

passed=0
failed=()
for stage in scripts/tests.d/*.sh; do
  echo "=== ${stage}"
  start=$SECONDS
  if bash "$stage"; then
    passed=$((passed + 1))
    echo "=== ${stage}: passed in $((SECONDS - start)) s"
  else
    failed+=("$stage")
    echo "=== ${stage}: FAILED after $((SECONDS - start)) s"
  fi
done
[[ ${#failed[@]} -gt 0 ]] && echo "failed stages: ${failed[*]}"
echo "stages: ${passed} passed, ${#failed[@]} failed"
[[ ${#failed[@]} -eq 0 ]]
