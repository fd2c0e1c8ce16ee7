#!/usr/bin/env bash
# Runs its arguments in a network namespace of their own, with only a loopback,
# where the system allows it: the program under test binds the fixed port 5001,
# so a running Tarnquill or another test run on the machine cannot get in the
# way. Elsewhere it runs them on the shared loopback.
# Usage: scripts/private_network.sh COMMAND [ARG...]
set -euo pipefail
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec "$@"' private-network "$@"
fi
echo "private_network.sh: no private network namespace here; using the shared loopback" >&2
exec "$@"
