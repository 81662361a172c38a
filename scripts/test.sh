#!/usr/bin/env bash
# Sets up and runs every test: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, checks the formatting, and runs the suite under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
build=${TIDEMARK_TEST_BUILD:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTIDEMARK_SANITIZE=ON >/dev/null
cmake --build "$build" --parallel
scripts/format.sh --check

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=$(( $(nproc) < 8 ? 8 : $(nproc) ))
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" "$@"
