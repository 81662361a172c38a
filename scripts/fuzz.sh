#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each for SECONDS (default 10), seeded from tests/corpus
# and fuzz/seeds, sealed off the network like the suite. Installs clang on first use (the plain
# test run does not pay for it). A target that crashes, leaks, breaks a promise it checks or
# hangs fails the run; its input is kept in build/fuzz/crashes/ and the fuzzer's last words are
# printed. What each target found stays in build/fuzz/corpus/ and seeds the next run.
#   scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 300 fuzz_cert
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
shift || true

llvm=${TIDEMARK_LLVM:-14}
scripts/deps.sh "clang-$llvm" "libclang-rt-$llvm-dev"

build=${TIDEMARK_FUZZ_BUILD:-build/fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="clang++-$llvm" -DTIDEMARK_FUZZ=ON -DTIDEMARK_SANITIZE=ON \
  -DTIDEMARK_WERROR=ON -DTIDEMARK_TESTS=OFF -DTIDEMARK_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz

# Each target and its seeds.
declare -A seeds=(
  [fuzz_store]="tests/corpus/json tests/corpus/rdap fuzz/seeds/record fuzz/seeds/assess"
  [fuzz_rdap]="tests/corpus/rdap/domain tests/corpus/rdap/error"
  [fuzz_bootstrap]="tests/corpus/rdap/bootstrap"
  [fuzz_whois]="tests/corpus/whois"
  [fuzz_date]="fuzz/seeds/date"
  [fuzz_host]="fuzz/seeds/host"
  [fuzz_cert]="$build/seeds/x509"
  [fuzz_pdf]="fuzz/seeds/pdf"
  [fuzz_redirect]="fuzz/seeds/redirect"
  [fuzz_starttls]="fuzz/seeds/starttls"
  [fuzz_hostlist]="fuzz/seeds/hostlist fuzz/seeds/host"
  [fuzz_assess]="fuzz/seeds/assess"
  [fuzz_record]="fuzz/seeds/record"
)
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(fuzz_store fuzz_rdap fuzz_whois fuzz_bootstrap fuzz_date fuzz_host fuzz_cert fuzz_pdf
           fuzz_redirect fuzz_starttls fuzz_hostlist fuzz_assess fuzz_record)
fi

# The decoder reads DER best; the corpus keeps PEM (the target takes both).
mkdir -p "$build/seeds/x509"
for pem in tests/corpus/x509/*.pem; do
  openssl x509 -in "$pem" -outform der -out "$build/seeds/x509/$(basename "$pem" .pem).der" \
    2>/dev/null || cp "$pem" "$build/seeds/x509/"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  [[ -n ${seeds[$t]+set} ]] || { echo "fuzz.sh: no such target: $t" >&2; exit 2; }
  corpus="$build/corpus/$t"
  mkdir -p "$corpus" "$build/crashes" "$build/logs"
  log="$build/logs/$t.log"
  # shellcheck disable=SC2086  # the seed folders are a list
  if scripts/sealed.sh "$build/fuzz/$t" -max_total_time="$seconds" -timeout=20 \
       -rss_limit_mb=2560 -artifact_prefix="$build/crashes/$t-" "$corpus" ${seeds[$t]} \
       >"$log" 2>&1; then
    runs=$(grep -o 'Done [0-9]* runs' "$log" | tail -1 || true)
    echo "$t: ${runs:-done} in ${seconds}s, nothing found"
  else
    echo "$t: FAILED (log: $log)"
    grep -v '^WARNING: NOT SEALED' "$log" | tail -40
    failed+=("$t")
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz.sh: ${#failed[@]} target(s) found a fault: ${failed[*]}; inputs in $build/crashes/" >&2
  exit 1
fi
echo "fuzz.sh: ${#targets[@]} target(s), ${seconds}s each, nothing found"
