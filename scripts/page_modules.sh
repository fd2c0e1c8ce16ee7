#!/usr/bin/env bash
# Installs the page tests' npm packages (playwright-core) into
# tests/page/node_modules, unless the ones there were installed from the same
# lock file. The page tests and the media checks' browser recordings use them;
# stages that run at once share one copy, so it is made before they start, and
# tests run in private networks that cannot reach the registry.
set -euo pipefail
cd "$(dirname "$0")/../tests/page"
want=$(sha1sum package-lock.json | cut -c1-40)
if [[ -f node_modules/.installed-from && $(cat node_modules/.installed-from) == "$want" ]]; then
  exit 0
fi
# npm comes with node on some machines and from Debian's "npm" on others.
if ! command -v npm >/dev/null; then
  sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
npm ci --prefer-offline --no-audit --no-fund --loglevel=error
echo "$want" > node_modules/.installed-from
