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
# The window's tests need an X server: without a display, a private Xvfb,
# ended when the script ends (the sanitizer runs below use it too).
source scripts/private-display.sh
use_private_display
(cd build && ctest --output-on-failure)
bash scripts/test-package.sh
bash scripts/run-tsan.sh
bash scripts/run-asan.sh
bash scripts/run-fuzz.sh
# The Windows release, cross-built, under Wine against the virtual board.
bash scripts/test-windows.sh
echo "all tests passed"
