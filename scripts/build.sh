#!/usr/bin/env bash
# Configures and builds Zalt in ./build (Release with debug info).
#   scripts/build.sh            the programs alone (the main job)
#   scripts/build.sh --tests    the programs, the test runner and the
#                               benchmarks (the test command)
# Further arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
parts=(-DZALT_BUILD_TESTS=OFF -DZALT_BUILD_BENCH=OFF)
if [[ "${1:-}" == "--tests" ]]; then
  parts=(-DZALT_BUILD_TESTS=ON -DZALT_BUILD_BENCH=ON)
  shift
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${parts[@]}" "$@"
cmake --build build -j "$jobs"
