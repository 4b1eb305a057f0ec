#!/usr/bin/env bash
# Builds the Trovlink library and its tests with one sanitizer in a build
# directory of its own and runs the tests of the link runtime (stream
# handler, messenger, waiting tools) and of the device model (hub,
# components, fields, files, transfers, the late-answer stress tests).
# Under ThreadSanitizer also the run on every board at once (in process,
# against the virtual board) and its console; under AddressSanitizer also
# the window's in-process tests, its Boards tab's among them (a real Tk, on
# the X display in DISPLAY or, when none is set, on a private Xvfb started
# here; they skip without a display). Any report ends the run with an error.
#
#   run-sanitized.sh thread    ThreadSanitizer in build-tsan
#   run-sanitized.sh address   AddressSanitizer in build-asan
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  thread) build=build-tsan option=ZALT_SANITIZE_THREAD dirs='proto;provisioning' ;;
  address) build=build-asan option=ZALT_SANITIZE_ADDRESS dirs='proto;gui' ;;
  *) echo "usage: $0 thread|address" >&2; exit 2 ;;
esac
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -D"$option"=ON -DZALT_TEST_DIRS="$dirs" -DZALT_BUILD_BENCH=OFF \
  -DZALT_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" --target zalt_tests
filter='*StreamHandler*:*Messenger*:Listen.*:Semaphore.*:Seconds.*:TimerService.*:Timer.*'
filter+=':*Hub*:*Component*:*Field*:*File*:*Transfer*'
if [ "$1" = thread ]; then
  # Some kernels place mappings where ThreadSanitizer cannot work with
  # address randomisation on; run without it when setarch is there.
  run=()
  if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
    run=(setarch "$(uname -m)" -R)
  fi
  # And every board at once: the per-board sequencers, their events, the
  # console they share.
  filter+=':EveryBoardInProcess.*:BoardConsole.*:BoardScope.*'
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    "${run[@]}" "./$build/zalt_tests" --gtest_filter="$filter"
else
  # The window, its settings file and the simple-mode procedures against
  # the virtual board, all in this process.
  filter+=':WindowTest.*:SimpleModeTest.*:Settings*:GuiProbe.WindowBuilt*:BoardsTabTest.*'
  source scripts/private-display.sh
  use_private_display
  [[ -n "${DISPLAY:-}" ]] || echo "no X display: the window's tests are skipped" >&2
  ASAN_OPTIONS="halt_on_error=1 detect_stack_use_after_return=1 ${ASAN_OPTIONS:-}" \
    LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-suppressions.txt ${LSAN_OPTIONS:-}" \
    "./$build/zalt_tests" --gtest_filter="$filter"
fi
