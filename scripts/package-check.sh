#!/usr/bin/env bash
# The program as a Debian package: builds it (Release, build/package), makes the .deb with CPack,
# and judges it as a user's machine would meet it: lintian (no errors), the desktop entry, the
# AppStream metadata and the manual through their validators, the dependencies apt would pull in
# (simulated only: this machine's packages never change), and the package's own files, unpacked
# into a temporary root, run from there: --help, and the window mapped on a private X server.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
build=${TIDEMARK_PACKAGE_BUILD:-build/package}
# Debian's linker hardening, as a Debian build gives it. (Its compiler flags are not used:
# _FORTIFY_SOURCE turns unused results that the code ignores on purpose into errors.)
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEMARK_TESTS=OFF \
  -DTIDEMARK_BENCH=OFF -DCMAKE_CXX_FLAGS= -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build"
rm -f "$build"/tidemark_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/tidemark_*.deb)
deb=$(realpath "${debs[0]}")

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
root="$work/root"
dpkg-deb -x "$deb" "$root"
exe="$root/usr/bin/tidemark"
export APPDATA="$work/profile"
unset DISPLAY WAYLAND_DISPLAY

passed=0
failed=0
check() {  # check NAME COMMAND...: the command's status says whether it held
  if "${@:2}"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $1" >&2
  fi
}

lintian_finds_no_error() {
  local out
  # --no-cfg: the machine's own lintian settings do not change the verdict.
  out=$(lintian --no-cfg --fail-on error "$deb") || { echo "$out" >&2; return 1; }
  [[ -z $out ]] || echo "$out"
}
desktop_entry_valid() {
  desktop-file-validate "$root/usr/share/applications/tidemark.desktop"
}
appstream_valid() {
  appstreamcli validate --no-net --pedantic "$root"/usr/share/metainfo/*.metainfo.xml >/dev/null
}
manual_lints_clean() {
  local out
  out=$(mandoc -T lint -W warning "$root/usr/share/man/man1/tidemark.1.gz" 2>&1) &&
    [[ -z $out ]] || { echo "$out" >&2; return 1; }
  # man(1) itself renders it without a word on standard error.
  out=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/tidemark.1.gz" 2>&1 >/dev/null)
  [[ -z $out ]] || { echo "$out" >&2; return 1; }
}
dependencies_resolve() {
  # --simulate: apt says what it would do and does nothing.
  apt-get install --simulate -q "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; return 1; }
  grep -q '^Inst tidemark ' "$work/apt.log"
}
help_runs_from_the_package() {
  "$exe" --help | grep -q '^Usage: tidemark'
}
window_maps_from_the_package() {
  local display
  # -displayfd: the server picks a free display and writes its number, so no number is fixed.
  Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24 >"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do
    display=$(head -n1 "$work/display" 2>/dev/null || true)
    [[ -n $display ]] && break
    sleep 0.1
  done
  [[ -n $display ]] || { cat "$work/xvfb.log" >&2; return 1; }
  DISPLAY=":$display" "$exe" >"$work/window.log" 2>&1 &
  local app=$!
  local found=1
  DISPLAY=":$display" timeout 30 xdotool search --sync --onlyvisible --name '^Norvane Tidemark$' \
    >/dev/null && found=0
  kill "$app" 2>/dev/null
  wait "$app" 2>/dev/null || true
  [[ $found -eq 0 ]] || cat "$work/window.log" >&2
  return $found
}

check "lintian finds no error" lintian_finds_no_error
check "the desktop entry is valid" desktop_entry_valid
check "the AppStream metadata is valid" appstream_valid
check "the manual lints and renders clean" manual_lints_clean
check "apt resolves the dependencies" dependencies_resolve
check "--help runs from the unpacked package" help_runs_from_the_package
check "the window maps from the unpacked package" window_maps_from_the_package
echo "package check: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
