#!/usr/bin/env bash
# The command line as a script runs it: whole-process wall time (median of RUNS runs after one
# warm-up) of importing a 100 000-line file into an empty list, and of `list --json` and every
# export over 1000 checked hosts.
#
#   bench/bench_cli.sh [build/bench]   (a Release build with bench_cli and tidemark)
set -euo pipefail
build=${1:-build/bench}
runs=${RUNS:-11}
exe="$build/app/tidemark"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
"$build/bench/bench_cli" prepare "$data" >/dev/null
db="$data/Norvane/tidemark/assets.json"
cp "$db" "$data/full.json"
export APPDATA="$data"

# Median wall milliseconds of running "$@" RUNS times; BEFORE (a command) runs untimed before each.
median() {
  local t=()
  for ((i = 0; i <= runs; i++)); do
    ${BEFORE:-true}
    local s=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    local e=$(date +%s%N)
    ((i > 0)) && t+=($(((e - s) / 1000)))
  done
  printf '%s\n' "${t[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%8.1f ms", a[int((NR+1)/2)]/1000}'
}

empty_list() { rm -f "$db"; }
full_list() { cp "$data/full.json" "$db"; }

echo "whole-process medians of $runs runs"
printf '  import 100 000 lines, empty list  %s\n' "$(BEFORE=empty_list median "$exe" import "$data/hosts-100000.txt")"
printf '  import again, nothing to add      %s\n' "$(median "$exe" import "$data/hosts-100000.txt")"
full_list
for args in "list --json" "list" "status" "export --format json" "export --format prometheus" \
            "export --format csv" "export --format ical" \
            "export --format prometheus --output $data/tidemark.prom"; do
  # shellcheck disable=SC2086
  printf '  %-33s %s\n' "${args/$data\//}" "$(median "$exe" $args)"
done
