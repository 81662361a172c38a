#!/usr/bin/env bash
# Sets up and runs every test: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, checks the formatting, and runs the suite under CTest, sealed off
# the network where it can be.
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
suite=(ctest --test-dir "$build" --output-on-failure --parallel "$jobs" "$@")

# Root ignores file modes: the checks that need an ordinary user run as this one
# (tests/support/ordinary_user.h).
test_user=tidemark-test
if [[ $(id -u) -eq 0 ]]; then
  if id -u "$test_user" >/dev/null 2>&1 ||
     useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
             "$test_user"; then
    export TIDEMARK_TEST_USER=$test_user
  else
    echo "NOTE: could not make the user $test_user; checks that need an ordinary user are skipped"
  fi
fi

# The suite runs sealed off the network (loopback alone), where that can be done.
exec scripts/sealed.sh "${suite[@]}"
