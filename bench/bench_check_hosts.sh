#!/usr/bin/env bash
# Checks N loopback TLS hosts with Tidemark's real check pass (the program's `check` command, with
# its default number of workers and with --jobs 1) and, in the same run, with the yardstick
# tlsprobe (two bare OpenSSL handshakes per host, 16 workers) against the same farm. The empty
# list is timed too: the base of the memory and CPU figures.
#
#   bench/bench_check_hosts.sh [--delay MS] [N ...]        default: 50 200
#
# --delay MS: every connection to the farm waits MS milliseconds before its handshake, as over a
# real network. The farm uses fixed ports (20000 on, 11000 on with a delay): where others share
# the machine, run it under `flock /tmp/tidemark-farm.lock`.
#
# Needs nginx-light, openssl, gcc, libssl-dev, python3 and GNU time; builds Tidemark in
# build/bench. Only 127.0.0.1 is contacted; the farm's state lives in /tmp/tidemark-bench.
# RUNS (default 5) runs of each; the one-worker pass runs SERIAL_RUNS times (default RUNS, or 1
# with a delay, where one run over 1000 hosts takes minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
delay=0
if [[ ${1:-} == --delay ]]; then
  delay=$2
  shift 2
fi
sizes=("$@")
[[ ${#sizes[@]} -eq 0 ]] && sizes=(50 200)
runs=${RUNS:-5}
serial_runs=${SERIAL_RUNS:-$([[ $delay -gt 0 ]] && echo 1 || echo "$runs")}
S=${BENCH_STATE:-/tmp/tidemark-bench}
# With a delay nginx listens 20000 ports above the farm's own (the relay's upstream). From 20000 on
# those would lie in the kernel's range of ephemeral ports, where the client ports of the runs
# before (in TIME_WAIT) keep some of them from being bound: start lower.
if [[ $delay -gt 0 ]]; then
  export BASE_PORT=${BASE_PORT:-11000}
fi
Y=bench/yardstick
jobs=16

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEMARK_TESTS=OFF >/dev/null
cmake --build build/bench --target tidemark >/dev/null
tidemark=$PWD/build/bench/app/tidemark
mkdir -p "$S/bin"
cc -O2 -o "$S/bin/tlsprobe" "$Y/tlsprobe.c" -lssl -lcrypto -lpthread

# A watch list of its own for the program: APPDATA points into the state folder.
profile=$S/profile
new_list() {  # new_list HOSTS_FILE: the farm's "ADDRESS PORT" lines as the watch list
  rm -rf "$profile"
  mkdir -p "$profile"
  awk '{ print $1 ":" $2 }' "$1" > "$S/watch.txt"
  if [[ -s $S/watch.txt ]]; then
    APPDATA=$profile "$tidemark" import "$S/watch.txt" >/dev/null
  fi
}
check=(env APPDATA="$profile" SSL_CERT_FILE="$S/ca.pem" "$tidemark" check --no-alert -q)

# measure LABEL RUNS COMMAND...: measure.sh's runs, and the label with its median for the table.
summary=()
measure() {
  local label=$1 n=$2
  shift 2
  echo "-- $label"
  local out
  out=$("$Y/measure.sh" "$n" "$@")
  echo "$out"
  summary+=("$(printf '  %-34s %s' "$label" "$(tail -n 1 <<<"$out" | sed 's/^median: //')")")
}

trap '"$Y/farm.sh" stop >/dev/null' EXIT
: > "$S/empty.txt"
new_list "$S/empty.txt"
measure "empty list (tidemark check)" "$runs" "${check[@]}"
for n in "${sizes[@]}"; do
  "$Y/farm.sh" stop >/dev/null
  if [[ $delay -gt 0 ]]; then
    "$Y/farm.sh" start "$n" --delay "$delay" >/dev/null
  else
    "$Y/farm.sh" start "$n" >/dev/null
  fi
  echo "== N=$n, ${delay} ms before each connection"
  new_list "$S/hosts.txt"
  summary+=("N=$n, delay ${delay} ms")
  measure "tidemark check (default workers)" "$runs" "${check[@]}"
  APPDATA=$profile "$tidemark" list --json | python3 -c '
import json, sys
rows = json.load(sys.stdin)
trusted = sum(1 for r in rows if (r.get("certificate") or {}).get("trusted") is True)
print(f"   {len(rows)} hosts listed, {trusted} trusted")'
  measure "tlsprobe -j $jobs" "$runs" "$S/bin/tlsprobe" -q -C "$S/ca.pem" -j "$jobs" "$S/hosts.txt"
  "$S/bin/tlsprobe" -q -C "$S/ca.pem" -j "$jobs" "$S/hosts.txt" 2>&1 | tail -n 1
  measure "tidemark check --jobs 1" "$serial_runs" "${check[@]}" --jobs 1
done

echo "== medians"
printf '%s\n' "${summary[@]}"
