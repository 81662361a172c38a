#!/usr/bin/env bash
# Runs clang-tidy, with the repository's .clang-tidy, over the product's sources (kit/ and app/)
# as they compile with clang, every finding an error. A build folder of its own, without tests,
# benchmarks or sanitizers, so it stays quick; a second run only looks at what changed.
#   scripts/tidy.sh [ninja arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

llvm=${TIDEMARK_LLVM:-14}
scripts/deps.sh "clang-$llvm" "clang-tidy-$llvm"

build=${TIDEMARK_TIDY_BUILD:-build/tidy}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="clang++-$llvm" \
  -DTIDEMARK_TIDY=ON -DTIDEMARK_CLANG_TIDY="$(command -v "clang-tidy-$llvm")" \
  -DTIDEMARK_TESTS=OFF -DTIDEMARK_BENCH=OFF >/dev/null
# -k 0: every file's findings, not only the first file's.
if ! cmake --build "$build" -- -k 0 "$@"; then
  echo "tidy.sh: clang-tidy found the problems above (or the build failed)" >&2
  exit 1
fi
echo "tidy.sh: clang-tidy found nothing"
