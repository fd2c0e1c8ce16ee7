#!/usr/bin/env bash
# Installs what the tests need, then runs every test stage in scripts/tests.d.
set -euo pipefail
cd "$(dirname "$0")/.."
lists=()
for f in scripts/packages/*.txt; do lists+=("$(basename "$f" .txt)"); done
bash scripts/setup.sh "${lists[@]}"
for stage in scripts/tests.d/*.sh; do
  echo "=== ${stage}"
  bash "$stage"
done
