#!/usr/bin/env bash
# The Windows program from source: builds its libraries (scripts/windows-deps.sh; taken from the
# cache when they are there), cross-builds tidemark.exe and its desktop module with MinGW-w64,
# installs the folder a Windows user runs into build/windows-app/install, makes the installer of
# that folder (build/windows-app/Tidemark-Setup-VERSION.exe, with makensis), and runs
# `tidemark.exe --version` and `--help` under Wine in a fresh prefix, sealed off the network.
#   scripts/windows-build.sh        (TIDEMARK_WINDOWS_APP_BUILD: the build folder;
#                                    TIDEMARK_WINDOWS_NO_RUN=1: build only, run nothing under Wine)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh --windows
prefix=$(scripts/windows-deps.sh | tail -n 1)

build=${TIDEMARK_WINDOWS_APP_BUILD:-build/windows-app}
install="$PWD/$build/install"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DTIDEMARK_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DTIDEMARK_TESTS=OFF \
  -DTIDEMARK_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$install" >/dev/null
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
rm -rf "$install"
cmake --install "$build"
echo "The Windows program folder: $install"
# What the uninstaller removes: the files and folders the installer laid down, by name, deepest
# first, so a folder the user chose (or filled) beside them keeps everything else in it.
{
  (cd "$install" && find . -type f | sed 's|^\./||' | sort) | while IFS= read -r f; do
    printf 'Delete "$INSTDIR\\%s"\n' "${f//\//\\}"
  done
  (cd "$install" && find . -mindepth 1 -type d | sed 's|^\./||' | sort -r) | while IFS= read -r d; do
    printf 'RMDir "$INSTDIR\\%s"\n' "${d//\//\\}"
  done
} > "$build/packaging/uninstall-files.nsh"
makensis -V2 "$build/packaging/tidemark.nsi"
echo "The Windows installer: $(ls "$PWD/$build"/*-Setup-*.exe)"
[[ -z ${TIDEMARK_WINDOWS_NO_RUN:-} ]] || exit 0

# Under Wine, in a prefix of its own with its own wineserver started inside the sealed run (a
# Wine program otherwise uses the sockets of a server started outside it).
TIDEMARK_SEALED_HOSTS=1 scripts/sealed.sh bash -euo pipefail -c '
  install=$1
  work=$(mktemp -d "${TMPDIR:-/tmp}/tidemark-wine-XXXXXX")
  export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree=;mshtml="
  trap "wineserver -k 2>/dev/null || true; rm -rf \"$work\"" EXIT
  mkdir "$WINEPREFIX"
  wineserver -p >/dev/null 2>&1
  wineboot --init >/dev/null 2>&1
  # A windowed program: its output reaches a pipe, never a console of its own.
  version=$(wine "$install/tidemark.exe" --version 2>&1 | tr -d "\r")
  echo "tidemark.exe --version: $version"
  [[ -n $version ]] || { echo "FAILED: tidemark.exe --version printed nothing"; exit 1; }
  help=$(wine "$install/tidemark.exe" --help 2>&1 | tr -d "\r")
  echo "$help" | head -n 5
  [[ $help == *Usage* || $help == *usage* ]] || { echo "FAILED: tidemark.exe --help"; exit 1; }
' windows-build "$install"
