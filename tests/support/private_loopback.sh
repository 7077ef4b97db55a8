#!/usr/bin/env bash
# private_loopback.sh COMMAND...: runs COMMAND in a network namespace of its own whose only
# interface is the loopback, so that a test's servers listen on fixed ports without meeting any
# other test's, and nothing leaves the machine.
set -euo pipefail
exec unshare -n bash -c 'ip link set lo up && exec "$@"' private_loopback "$@"
