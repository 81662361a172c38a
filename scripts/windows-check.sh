#!/usr/bin/env bash
# The Windows check: builds the units that need neither Qt, OpenSSL nor libcurl with MinGW-w64,
# with their Windows branches and the tests of what only Windows shows, runs those tests under
# Wine in a fresh prefix, and compiles the Windows files that need Qt or OpenSSL for syntax only.
# Installs its own packages (the plain test run does not pay for Wine).
#   scripts/windows-check.sh [ctest arguments, e.g. -R Replace]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh g++-mingw-w64-x86-64-posix wine wine64 googletest

build=${TIDEMARK_WINDOWS_BUILD:-build/windows}
cmake -S tests/windows -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" --parallel

# A prefix of our own, made fresh for the run and removed after it, so nothing of a developer's
# Wine set-up takes part and nothing of ours stays behind.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tidemark-wine-XXXXXX")
export WINEPREFIX="$prefix/prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko: nothing here needs them, and asking would wait for an answer.
export WINEDLLOVERRIDES="mscoree=;mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
# One server for the whole run, and the prefix's own services (started by wineboot) up from
# the start with their output sent nowhere: started later by a test program, they would inherit
# its output pipes and hold them open after it ended, so CTest would wait for ever.
start=$SECONDS
mkdir "$WINEPREFIX"
wineserver -p >/dev/null 2>&1
wineboot --init >/dev/null 2>&1
echo "Wine prefix ready in $((SECONDS - start)) s"

ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" "$@"
