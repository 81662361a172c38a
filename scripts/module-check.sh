#!/usr/bin/env bash
# The program as it ships, without sanitizers: there the window and the desktop alert are a module
# loaded at run time, which the sanitizer build of scripts/test.sh links in instead. Builds it (with
# the tests and benchmarks, as a build by hand does) and
# checks that a command runs without the windowing libraries, that the window's road finds and
# loads the module, and that a missing module is said plainly.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
build=${TIDEMARK_MODULE_BUILD:-build/module-check}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEMARK_TESTS=ON \
  -DTIDEMARK_BENCH=ON >/dev/null
# Everything, tests and benchmarks included, as the README's build by hand does: the optimiser
# sees warnings that the sanitizer build does not.
cmake --build "$build"
exe="$build/app/tidemark"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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

links_no_qt() { ! ldd "$exe" | grep -q 'libQt6'; }
command_runs() {
  "$exe" add a.test >/dev/null && "$exe" list --json | grep -q '"host":"a.test"'
}
window_loads_module() {
  local err
  err=$("$exe" 2>&1 >/dev/null) && return 1
  [[ "$err" == *"cannot open the window: no display"* ]]
}
missing_module_is_said() {
  cp "$exe" "$work/tidemark"
  local err
  err=$("$work/tidemark" 2>&1 >/dev/null) && return 1
  [[ "$err" == *"the desktop part of Tidemark cannot be loaded"* ]]
}

scheduler_loads_module() {
  # No user session bus here: the scheduler cannot be asked, which reads as off.
  "$exe" schedule | grep -q '^Background checks: '
}
missing_module_for_the_scheduler_is_said() {
  cp "$exe" "$work/tidemark"
  local err
  err=$("$work/tidemark" schedule 2>&1 >/dev/null) && return 1
  [[ "$err" == *"Could not reach the scheduler: the desktop part of Tidemark cannot be loaded"* ]]
}

check "the program links no windowing library" links_no_qt
check "a command runs without the module" command_runs
check "the window's road loads the module" window_loads_module
check "a missing module is said" missing_module_is_said
check "the scheduler's road loads the module" scheduler_loads_module
check "a missing module is said to the scheduler's road" missing_module_for_the_scheduler_is_said
echo "module check: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
