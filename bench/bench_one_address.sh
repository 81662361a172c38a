#!/usr/bin/env bash
# Many names on one address: N names (default 200) that all resolve to 127.0.0.1, on one port, as
# behind a balancer or on a shared host. The server side (bench/count_relay.py, in front of a
# one-port farm, MS before each connection as over a network) counts the connections open at
# once and reports the most it saw; the pass is timed beside one name alone, whose time gives
# the bound N x (one host's time) / 8 for a pass that sends at most 8 at a time to one address.
#
#   bench/bench_one_address.sh [--delay MS] [N]        default: 50 ms, 200 names
#
# Runs as root in a network namespace with loopback alone and a mount namespace whose /etc/hosts
# names hNNNN.tidemark.test as 127.0.0.1 (and whose resolver is a closed loopback port): nothing
# can leave the machine, nor reach the host's own listeners. RUNS (default 5) runs; the figures
# are medians, the count the most of any run. Needs nginx-light, openssl, python3 and GNU time;
# builds Tidemark in build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
delay=50
if [[ ${1:-} == --delay ]]; then
  delay=$2
  shift 2
fi
n=${1:-200}
runs=${RUNS:-5}
if [[ -z ${TIDEMARK_ONE_ADDRESS_INSIDE:-} ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "needs root (network and mount namespaces)" >&2; exit 1; }
  # The build defaults are what is measured: a folder configured before a default changed keeps
  # the old one in its cache (-U drops it).
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEMARK_TESTS=OFF \
    -U TIDEMARK_CHECK_JOBS >/dev/null
  cmake --build build/bench --target tidemark >/dev/null
  exec unshare --net --mount -- env TIDEMARK_ONE_ADDRESS_INSIDE=1 "$0" --delay "$delay" "$n"
fi

ip link set lo up
S=$(mktemp -d /tmp/tidemark-one-address.XXXXXX)
export BENCH_STATE=$S BASE_PORT=21000
port=8443
Y=bench/yardstick
tidemark=$PWD/build/bench/app/tidemark
relay_pid=
stop_all() {
  if [[ -n $relay_pid ]]; then
    kill "$relay_pid" 2>/dev/null || true
  fi
  "$Y/farm.sh" stop >/dev/null || true
  rm -rf "$S"
}
trap stop_all EXIT

{
  echo "127.0.0.1 localhost"
  for ((i = 0; i < n; i++)); do echo "127.0.0.1 h$i.tidemark.test"; done
} > "$S/hosts"
mount --bind "$S/hosts" "$(readlink -f /etc/hosts)"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "$S/resolv.conf"
mount --bind "$S/resolv.conf" "$(readlink -f /etc/resolv.conf)"

"$Y/farm.sh" start 1 >/dev/null

# start_relay: the counting server on $port, fresh for one run.
start_relay() {
  rm -f "$S/ready" "$S/count"
  python3 bench/count_relay.py --listen "$port" --upstream "$BASE_PORT" --delay-ms "$delay" \
    --report "$S/count" --ready "$S/ready" >/dev/null &
  relay_pid=$!
  for _ in $(seq 100); do [[ -e $S/ready ]] && break; sleep 0.05; done
}
stop_relay() {
  kill "$relay_pid"
  wait "$relay_pid" || true
  relay_pid=
}

profile=$S/profile
new_list() {  # new_list COUNT: h0 .. hCOUNT-1 on the one port
  rm -rf "$profile"
  mkdir -p "$profile"
  for ((i = 0; i < $1; i++)); do echo "h$i.tidemark.test:$port"; done > "$S/watch.txt"
  APPDATA=$profile "$tidemark" import "$S/watch.txt" >/dev/null
}
check=(env APPDATA="$profile" SSL_CERT_FILE="$S/ca.pem" "$tidemark" check --no-alert -q)

# timed LABEL: RUNS runs (after a warm-up) of the check, each with a fresh counting server.
timed() {
  local f
  f=$(mktemp)
  start_relay
  "${check[@]}" >/dev/null 2>&1 || true
  stop_relay
  for ((r = 0; r < runs; r++)); do
    start_relay
    env time -f "%e %U %S %M" -o "$S/time" "${check[@]}" >/dev/null 2>&1 || true
    stop_relay
    echo "$(tail -n 1 "$S/time") $(awk '{ print $2 }' "$S/count")" >> "$f"
  done
  sort -g -k1,1 "$f" | awk -v label="$1" '{ w[NR] = $1; if ($5 > most) most = $5 }
    END { m = NR % 2 ? w[(NR + 1) / 2] : (w[NR / 2] + w[NR / 2 + 1]) / 2
          printf "  %-24s wall %.3f s (median of %d), most connections at once %d\n", label, m, NR, most
          print m > "/dev/stderr" }' 2> "$S/median"
  rm -f "$f"
}

echo "== $n names on 127.0.0.1:$port, ${delay} ms before each connection"
new_list 1
timed "one name"
one=$(cat "$S/median")
new_list "$n"
timed "$n names"
all=$(cat "$S/median")
APPDATA=$profile "$tidemark" list --json | python3 -c '
import json, sys
rows = json.load(sys.stdin)
read = sum(1 for r in rows if (r.get("certificate") or {}).get("expires"))
print(f"  {len(rows)} hosts listed, {read} with a certificate read")'
awk -v n="$n" -v one="$one" -v all="$all" 'BEGIN {
  printf "  bound for 8 at a time: %d x %.3f s / 8 = %.2f s; the pass took %.2f s\n", n, one, n * one / 8, all }'
