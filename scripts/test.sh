#!/usr/bin/env bash
# Installs what is missing, builds everything (the programs, the test runner
# and the benchmarks), checks the layering rules and runs every test: the
# GoogleTest runner under CTest (the window's tests on an X server of their
# own), the Debian package's test, the runtime and device-model tests under
# ThreadSanitizer and under AddressSanitizer, and the fuzz targets for a
# bounded number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests --gui
bash scripts/build.sh --tests
bash scripts/check-layout.sh build
# The window's tests need an X server: without a display, a private Xvfb on
# the first free display number, ended when the script ends.
if [[ -z "${DISPLAY:-}" ]] && command -v Xvfb >/dev/null 2>&1; then
  display_file=$(mktemp)
  Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp 9>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null; rm -f "$display_file"' EXIT
  for _ in $(seq 100); do
    [[ -s "$display_file" ]] && break
    sleep 0.1
  done
  export DISPLAY=":$(head -n1 "$display_file")"
fi
(cd build && ctest --output-on-failure)
bash scripts/test-package.sh
bash scripts/run-tsan.sh
bash scripts/run-asan.sh
bash scripts/run-fuzz.sh
# The Windows release, cross-built, under Wine against the virtual board.
bash scripts/test-windows.sh
echo "all tests passed"
