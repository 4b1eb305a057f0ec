#!/usr/bin/env bash
# Installs what is missing, builds everything (the programs, the test runner
# and the benchmarks), checks the layering rules and runs every test: the
# GoogleTest runner under CTest (the window's tests on an X server of their
# own), the Debian package's test, the runtime and device-model tests under
# ThreadSanitizer and under AddressSanitizer, the fuzz targets for a bounded
# number of runs, and the Windows release under Wine. Prints each part's
# time at the end (also when a part fails).
set -euo pipefail
cd "$(dirname "$0")/.."
times=()
started=$SECONDS
report_times() {
  echo "test.sh: time of each part"
  for line in "${times[@]}"; do echo "  $line"; done
  echo "  total: $((SECONDS - started)) s"
}
trap report_times EXIT
# part NAME COMMAND...: runs the command and notes its time.
part() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  times+=("$(printf '%-34s %5d s' "$name" $((SECONDS - start)))")
}
part "packages" bash scripts/install-deps.sh --tests --gui
part "build" bash scripts/build.sh --tests
part "layout check" bash scripts/check-layout.sh build
# The window's tests need an X server: without a display, a private Xvfb,
# ended when the script ends (the sanitizer runs below use it too).
source scripts/private-display.sh
use_private_display
# use_private_display set its own EXIT trap: both run.
if [[ -n "${xvfb_pid:-}" ]]; then
  trap 'report_times; kill "$xvfb_pid" 2>/dev/null; rm -f "$display_file"' EXIT
fi
part "ctest" bash -c 'cd build && ctest --output-on-failure'
part "package test" bash scripts/test-package.sh
part "ThreadSanitizer" bash scripts/run-tsan.sh
part "AddressSanitizer" bash scripts/run-asan.sh
part "fuzz" bash scripts/run-fuzz.sh
# The Windows release, cross-built, under Wine against the virtual board.
part "Windows" bash scripts/test-windows.sh
echo "all tests passed"
