#!/usr/bin/env bash
# The Windows check: builds the units that need neither Qt, OpenSSL nor libcurl with MinGW-w64,
# with their Windows branches and the tests of what only Windows shows, and runs those tests
# under Wine in a fresh prefix, sealed off the network like the suite. Installs its own packages
# (the plain test run does not pay for Wine).
#   scripts/windows-check.sh [ctest arguments, e.g. -R Replace]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh g++-mingw-w64-x86-64-posix wine wine64 googletest

build=${TIDEMARK_WINDOWS_BUILD:-build/windows}
cmake -S tests/windows -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" --parallel

# Wine looks up this machine's name for itself, and Windows answers localhost without asking
# anyone, as the tests of the Windows sockets expect: the sealed run's hosts file names both.
TIDEMARK_SEALED_HOSTS=1 exec scripts/sealed.sh scripts/wine-ctest.sh "$build" "$@"
