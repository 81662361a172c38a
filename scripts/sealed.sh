#!/usr/bin/env bash
# Runs a command sealed off the network: in a network namespace of its own with loopback alone,
# so a test that would reach an outside address fails at once instead of sending anything.
# Sealing needs root and a kernel that allows the namespace; without either the command runs
# with this machine's network, after a warning that says so.
#
# Sealed, the command also gets a private /etc/resolv.conf and /etc/hosts (a mount namespace of
# its own; the machine's files are never touched): the first names a loopback listener of this
# run, the second holds no name, so every lookup through the system resolver, "localhost"
# included, reaches that listener. Tests answer every lookup with a stand-in, so the listener
# must hear nothing: a query it received fails the run, and is printed. It answers REFUSED at
# once, so a stray lookup fails fast instead of waiting out a time-out. With TIDEMARK_SEALED_HOSTS
# set, the hosts file names localhost and this machine (Wine looks both up for itself).
#   scripts/sealed.sh COMMAND [ARGUMENTS...]
set -euo pipefail
if [[ $(id -u) -ne 0 ]]; then
  echo "WARNING: NOT SEALED: the tests run with this machine's network (sealing needs root)"
elif ! unshare --net --mount true 2>/dev/null; then
  echo "WARNING: NOT SEALED: the tests run with this machine's network (no network and mount" \
       "namespaces here)"
else
  python=/usr/bin/python3
  [[ -x $python ]] || python=$(command -v python3)
  exec unshare --net --mount -- env TIDEMARK_TEST_SEALED=1 \
    bash -euo pipefail -c '
      python=$1
      shift
      ip link set lo up
      work=$(mktemp -d)
      trap "rm -rf \"$work\"" EXIT
      "$python" - "$work" <<"LISTENER" &
import socket, sys
work = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
open(work + "/ready", "w").close()
while True:
    data, peer = s.recvfrom(4096)
    labels, i = [], 12
    while i < len(data) and data[i] != 0 and len(labels) < 64:
        labels.append(data[i + 1:i + 1 + data[i]].decode("ascii", "replace"))
        i += 1 + data[i]
    qtype = int.from_bytes(data[i + 1:i + 3], "big") if i + 3 <= len(data) else 0
    with open(work + "/queries", "a") as log:
        log.write("%s (type %d)\n" % (".".join(labels) or ".", qtype))
    if len(data) >= 12:
        # The header with QR set, the question kept, RCODE 5 (REFUSED).
        s.sendto(data[:2] + bytes([0x80 | (data[2] & 0x79), 0x05]) + data[4:6] + bytes(6)
                 + data[12:], peer)
LISTENER
      listener=$!
      for _ in $(seq 100); do [[ -e $work/ready ]] && break; sleep 0.05; done
      if [[ ! -e $work/ready ]]; then
        echo "FAILED: the loopback name server of the sealed run did not start"
        exit 1
      fi
      printf "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n" >"$work/resolv.conf"
      mount --bind "$work/resolv.conf" "$(readlink -f /etc/resolv.conf)"
      printf "# no names: tests answer their own lookups\n" >"$work/hosts"
      if [[ -n ${TIDEMARK_SEALED_HOSTS:-} ]]; then
        printf "127.0.0.1 localhost %s\n::1 localhost %s\n" "$(hostname)" "$(hostname)" >>"$work/hosts"
      fi
      mount --bind "$work/hosts" "$(readlink -f /etc/hosts)"
      status=0
      "$@" || status=$?
      kill "$listener" 2>/dev/null || true
      wait "$listener" 2>/dev/null || true
      if [[ -s $work/queries ]]; then
        echo "FAILED: the suite asked the system resolver (no test may); queries received:"
        sort "$work/queries" | uniq -c
        [[ $status -ne 0 ]] || status=1
      fi
      exit "$status"
    ' sealed "$python" "$@"
fi
exec "$@"
