#!/usr/bin/env bash
# Checks N loopback TLS hosts with Tidemark's real check pass (the program's `check` command with
# its default 128 checks in flight) paired, run by run, with the yardstick tlsprobe (two bare
# OpenSSL handshakes per host, `-j 128`) against the same farm, and optionally with --jobs 1. The
# empty list is timed too: the base of the memory and CPU figures.
#
#   bench/bench_check_hosts.sh [--delay MS] [--silent K] [N ...]        default: 50 200
#
# --delay MS: every connection to the farm waits MS milliseconds before its handshake, as over a
#   real network. The farm uses fixed ports (20000 on, 11000 on with a delay): where others share
#   the machine, run it under `flock /tmp/tidemark-farm.lock`.
# --silent K: also K hosts that accept and never answer (bench/silent_hosts.py, 10000 on), spread
#   through the N (one after every N/K): the pass over the N+K is timed beside the N alone and
#   beside the K alone (what one silent host costs: its time-out); the bound is
#   1.2 x (the K alone + the N alone). At N=1000 the list is written by hand beyond the 1000 that
#   `import` takes, as a hand-edited list may be.
#
# Needs nginx-light, openssl, gcc, libssl-dev, python3 and GNU time; builds Tidemark in
# build/bench. Only 127.0.0.1 is contacted; the farm's state lives in /tmp/tidemark-bench.
# RUNS (default 5) pairs of runs; the one-worker pass runs SERIAL_RUNS times (default RUNS, or 1
# with a delay, where one run over 1000 hosts takes minutes; 0 leaves it out).
set -euo pipefail
cd "$(dirname "$0")/.."
delay=0
silent=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --delay) delay=$2; shift 2 ;;
    --silent) silent=$2; shift 2 ;;
    *) break ;;
  esac
done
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
silent_base=${SILENT_PORT:-10000}
Y=bench/yardstick
jobs=128  # the program's default number of checks in flight

# The build defaults are what is measured: a folder configured before a default changed keeps
# the old one in its cache (-U drops it).
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEMARK_TESTS=OFF \
  -U TIDEMARK_CHECK_JOBS >/dev/null
cmake --build build/bench --target tidemark >/dev/null
tidemark=$PWD/build/bench/app/tidemark
mkdir -p "$S/bin"
cc -O2 -o "$S/bin/tlsprobe" "$Y/tlsprobe.c" -lssl -lcrypto -lpthread

# A watch list of its own for the program: APPDATA points into the state folder.
profile=$S/profile
db=$profile/Norvane/tidemark/assets.json
new_list() {  # new_list HOSTS_FILE: its "ADDRESS PORT" lines as the watch list
  rm -rf "$profile"
  mkdir -p "$profile"
  awk '{ print $1 ":" $2 }' "$1" > "$S/watch.txt"
  if [[ -s $S/watch.txt ]]; then
    APPDATA=$profile "$tidemark" import "$S/watch.txt" >/dev/null 2>&1 || true
  fi
  # `import` stops at the list's limit; the rest is written as a hand-edited list holds it.
  python3 - "$db" "$S/watch.txt" <<'EOF'
import json, sys
path, wanted = sys.argv[1], [l.strip() for l in open(sys.argv[2]) if l.strip()]
try:
    db = json.load(open(path))
except FileNotFoundError:
    sys.exit(0)
have = [a["host"] for a in db["assets"]]
if have == wanted:
    sys.exit(0)
added = db["assets"][0]["added"] if db["assets"] else "2027-01-01"
db["assets"] = [{"host": h, "added": added} for h in wanted]
json.dump(db, open(path, "w"), indent=2)
EOF
}
check=(env APPDATA="$profile" SSL_CERT_FILE="$S/ca.pem" "$tidemark" check --no-alert -q)
probe=("$S/bin/tlsprobe" -q -C "$S/ca.pem" -j "$jobs" "$S/hosts.txt")

# time_one OUT COMMAND...: one run under GNU time; appends "wall cpu peak_kb exit" to OUT.
time_one() {
  local out=$1 tmp
  shift
  tmp=$(mktemp)
  env time -f "%e %U %S %M %x" -o "$tmp" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$tmp" | awk '{ printf "%s %.3f %s %s\n", $1, $2 + $3, $4, $5 }' >> "$out"
  rm -f "$tmp"
}

# median_of FILE COLUMN: the median of one column.
median_of() {
  sort -g -k "$2,$2" "$1" | awk -v c="$2" '{ a[NR] = $c }
    END { print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# line FILE: "wall W s, cpu C s, peak P MB" from a file of time_one lines, medians.
line() {
  printf 'wall %.3f s, cpu %.3f s, peak %.1f MB (%d runs)' "$(median_of "$1" 1)" \
    "$(median_of "$1" 2)" "$(awk -v k="$(median_of "$1" 3)" 'BEGIN { print k / 1024 }')" \
    "$(wc -l < "$1")"
}

summary=()
# measure LABEL RUNS COMMAND...: RUNS runs, after a warm-up when more than one, their medians.
measure() {
  local label=$1 n=$2 f
  shift 2
  f=$(mktemp)
  [[ $n -gt 1 ]] && { "$@" >/dev/null 2>&1 || true; }
  for ((r = 0; r < n; r++)); do time_one "$f" "$@"; done
  summary+=("$(printf '  %-36s %s' "$label" "$(line "$f")")")
  echo "${summary[-1]}"
  rm -f "$f"
}

# paired LABEL_A LABEL_B: A and B in turn RUNS times after a warm-up of each, with the medians of
# each and of the ratios A/B pair by pair (the machine's drift falls on both alike). A is "${a[@]}",
# B "${b[@]}".
paired() {
  local fa fb
  fa=$(mktemp)
  fb=$(mktemp)
  "${a[@]}" >/dev/null 2>&1 || true
  "${b[@]}" >/dev/null 2>&1 || true
  for ((r = 0; r < runs; r++)); do
    time_one "$fa" "${a[@]}"
    time_one "$fb" "${b[@]}"
  done
  summary+=("$(printf '  %-36s %s' "$1" "$(line "$fa")")")
  summary+=("$(printf '  %-36s %s' "$2" "$(line "$fb")")")
  summary+=("$(paste -d ' ' "$fa" "$fb" | awk '
    { w[NR] = $1 / $5; c[NR] = $2 / $6 }
    function med(x, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
                                      if (x[j] < x[i]) { t = x[i]; x[i] = x[j]; x[j] = t }
                                    return n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2 }
    END { printf "  ratio, pair by pair (median)         wall %.3f, cpu %.3f", med(w, NR), med(c, NR) }')")
  printf '%s\n' "${summary[@]: -3}"
  rm -f "$fa" "$fb"
}

silent_pid=
stop_all() {
  "$Y/farm.sh" stop >/dev/null
  if [[ -n $silent_pid ]]; then
    kill "$silent_pid" 2>/dev/null || true
    wait "$silent_pid" 2>/dev/null || true
  fi
}
trap stop_all EXIT
if [[ $silent -gt 0 ]]; then
  rm -f "$S/silent.ready"
  python3 bench/silent_hosts.py --base "$silent_base" --count "$silent" --ready "$S/silent.ready" &
  silent_pid=$!
  for _ in $(seq 100); do [[ -e $S/silent.ready ]] && break; sleep 0.05; done
  [[ -e $S/silent.ready ]] || { echo "the silent hosts did not start" >&2; exit 1; }
  for ((i = 0; i < silent; i++)); do echo "127.0.0.1 $((silent_base + i))"; done > "$S/silent.txt"
fi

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
  summary+=("N=$n, delay ${delay} ms")
  echo "${summary[-1]}"
  new_list "$S/hosts.txt"
  a=("${check[@]}")
  b=("${probe[@]}")
  paired "tidemark check (default, 128)" "tlsprobe -j $jobs"
  APPDATA=$profile "$tidemark" list --json | python3 -c '
import json, sys
rows = json.load(sys.stdin)
trusted = sum(1 for r in rows if (r.get("certificate") or {}).get("trusted") is True)
print(f"   {len(rows)} hosts listed, {trusted} trusted")'
  "${probe[@]}" 2>&1 | tail -n 1
  if [[ $serial_runs -gt 0 ]]; then
    measure "tidemark check --jobs 1" "$serial_runs" "${check[@]}" --jobs 1
  fi
  if [[ $silent -gt 0 ]]; then
    new_list "$S/silent.txt"
    measure "the $silent silent hosts alone" "$runs" "${check[@]}"
    # One silent host after every n/silent answering ones.
    awk -v every=$((n / silent)) -v s="$S/silent.txt" '
      { print } every > 0 && NR % every == 0 && (getline x < s) > 0 { print x }
      END { while ((getline x < s) > 0) print x }' "$S/hosts.txt" > "$S/mixed.txt"
    new_list "$S/mixed.txt"
    measure "N + $silent silent, default" "$runs" "${check[@]}"
  fi
done

echo "== medians"
printf '%s\n' "${summary[@]}"
