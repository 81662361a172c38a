#!/usr/bin/env bash
# Sets up, builds and starts Tidemark. Arguments go to the program (for example --check).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEMARK_TESTS=OFF \
      -DTIDEMARK_BENCH=OFF >/dev/null
cmake --build build/release --parallel --target tidemark
exec build/release/app/tidemark "$@"
