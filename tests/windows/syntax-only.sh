#!/usr/bin/env bash
# Compiler launcher for the files the Windows build can only check: there is no MinGW build of
# Qt, OpenSSL or libcurl to link against, so the compile runs with -fsyntax-only and an empty
# object file is left where the build expects one (nothing links it).
set -euo pipefail
args=("$@")
out=
for ((i = 0; i < ${#args[@]} - 1; i++)); do
  [[ ${args[i]} == -o ]] && out=${args[i + 1]}
done
"$@" -fsyntax-only
[[ -n $out ]] && : >"$out"
