#!/usr/bin/env bash
# Formats our sources with the repository's .clang-format; --check only reports, and fails on
# any file that is not formatted. Without clang-format nothing can be judged: that fails too.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "format.sh: clang-format not found, so the formatting cannot be checked;" \
       "install it (Debian: clang-format, or run scripts/deps.sh)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.h' '*.cpp' 2>/dev/null || true)
[[ ${#files[@]} -eq 0 ]] && exit 0
if [[ "${1:-}" == "--check" ]]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
