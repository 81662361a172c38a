#!/usr/bin/env bash
# Runs a command sealed off the network: in a network namespace of its own with loopback alone,
# so a test that would reach an outside address fails at once instead of sending anything.
# Sealing needs root and a kernel that allows the namespace; without either the command runs
# with this machine's network, after a warning that says so.
#   scripts/sealed.sh COMMAND [ARGUMENTS...]
set -euo pipefail
if [[ $(id -u) -ne 0 ]]; then
  echo "WARNING: NOT SEALED: the tests run with this machine's network (sealing needs root)"
elif ! unshare --net true 2>/dev/null; then
  echo "WARNING: NOT SEALED: the tests run with this machine's network (no network namespace here)"
else
  exec unshare --net -- env TIDEMARK_TEST_SEALED=1 \
    bash -c 'ip link set lo up && exec "$@"' sealed "$@"
fi
exec "$@"
