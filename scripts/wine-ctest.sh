#!/usr/bin/env bash
# Runs the tests of a Windows build (scripts/windows-check.sh) under Wine, in a prefix made
# fresh for the run and removed after it, so nothing of a developer's Wine set-up takes part and
# nothing of ours stays behind.
#   scripts/wine-ctest.sh BUILD_FOLDER [ctest arguments]
set -euo pipefail
build=$1
shift

prefix=$(mktemp -d "${TMPDIR:-/tmp}/tidemark-wine-XXXXXX")
export WINEPREFIX="$prefix/prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko: nothing here needs them, and Wine would offer to install them.
export WINEDLLOVERRIDES="mscoree=;mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

# One server for the whole run, and the prefix's own services (started by wineboot) up from the
# start with their output sent nowhere: started later by a test program, they would inherit its
# output pipes and hold them open after it ended, so CTest would wait for ever.
start=$SECONDS
mkdir "$WINEPREFIX"
wineserver -p >/dev/null 2>&1
wineboot --init >/dev/null 2>&1
echo "Wine prefix ready in $((SECONDS - start)) s"

ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" "$@"
