#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# the GoogleTest runner under CTest, the runtime and device-model tests under
# ThreadSanitizer and under AddressSanitizer, and the fuzz targets for a
# bounded number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
(cd build && ctest --output-on-failure)
bash scripts/run-tsan.sh
bash scripts/run-asan.sh
bash scripts/run-fuzz.sh
echo "all tests passed"
