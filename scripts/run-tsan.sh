#!/usr/bin/env bash
# Builds the Trovlink library and its tests with ThreadSanitizer in a build
# directory of its own (build-tsan) and runs the tests of the link runtime
# (stream handler, messenger, waiting tools) and of the device model (hub,
# components, fields, files, transfers). Any report ends the run with an
# error.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZALT_SANITIZE_THREAD=ON -DZALT_TEST_DIRS=proto -DZALT_BUILD_BENCH=OFF \
  -DZALT_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" --target zalt_tests
filter='*StreamHandler*:*Messenger*:Listen.*:Semaphore.*:Seconds.*:TimerService.*:Timer.*'
filter+=':*Hub*:*Component*:*Field*:*File*:*Transfer*'
# Some kernels place mappings where ThreadSanitizer cannot work with address
# randomisation on; run without it when setarch is there.
run=()
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "${run[@]}" "./$build/zalt_tests" --gtest_filter="$filter"
