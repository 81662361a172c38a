#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs the tests of what runs on several threads at once: the
# check pass and the unattended run (test_watch), the RDAP lookups and the asset check
# (test_expiry) and the certificate probe (test_net). Sealed off the network like the main suite.
#   scripts/tsan.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
build=${TIDEMARK_TSAN_BUILD:-build/tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEMARK_TSAN=ON \
  -DTIDEMARK_BENCH=OFF >/dev/null
cmake --build "$build" --parallel --target test_watch test_expiry test_net tidemark

# Any report fails the test that caused it. Suppressed: reports from inside the libraries that are
# not built with the sanitizer (see the file). die_after_fork=0: the desktop tests start a D-Bus
# daemon with QProcess, which forks a process that already has threads.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=66:second_deadlock_stack=1:die_after_fork=0:suppressions=$PWD/tests/support/tsan.supp}
jobs=$(( $(nproc) < 8 ? 8 : $(nproc) ))
suite=(ctest --test-dir "$build" --output-on-failure --parallel "$jobs"
       -R '^(RunPass|SlowRegistries|Unattended|Rdap|Check|Certificate)\.' "$@")
exec scripts/sealed.sh "${suite[@]}"
