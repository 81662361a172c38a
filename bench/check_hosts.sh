#!/usr/bin/env bash
# Checks N loopback TLS hosts with Tidemark's own check and, in the same run, with the yardstick
# (tlsprobe: two bare OpenSSL handshakes per host) against the same farm.
#
#   bench/check_hosts.sh [N ...]        default: 50 200
#
# Needs nginx-light, openssl, gcc, libssl-dev and GNU time; builds Tidemark's benchmark in
# build/bench. Only 127.0.0.1 is contacted; the farm's state lives in /tmp/tidemark-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=("${@:-50 200}")
[[ $# -eq 0 ]] && sizes=(50 200)
runs=${RUNS:-5}
S=${BENCH_STATE:-/tmp/tidemark-bench}
Y=bench/yardstick

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEMARK_TESTS=OFF >/dev/null
cmake --build build/bench --target bench_check_hosts >/dev/null
mkdir -p "$S/bin"
cc -O2 -o "$S/bin/tlsprobe" "$Y/tlsprobe.c" -lssl -lcrypto -lpthread

trap '"$Y/farm.sh" stop >/dev/null' EXIT
for n in "${sizes[@]}"; do
  "$Y/farm.sh" stop >/dev/null
  "$Y/farm.sh" start "$n" >/dev/null
  echo "== N=$n"
  echo "-- tidemark check (sequential, as a pass)"
  SSL_CERT_FILE="$S/ca.pem" "$Y/measure.sh" "$runs" build/bench/bench/bench_check_hosts "$S/hosts.txt"
  SSL_CERT_FILE="$S/ca.pem" build/bench/bench/bench_check_hosts "$S/hosts.txt"
  echo "-- yardstick: tlsprobe, 1 worker"
  "$Y/measure.sh" "$runs" "$S/bin/tlsprobe" -q -C "$S/ca.pem" -j 1 "$S/hosts.txt"
  "$S/bin/tlsprobe" -q -C "$S/ca.pem" -j 1 "$S/hosts.txt" 2>&1 | tail -n 3
done
