#!/usr/bin/env bash
# Builds the Trovlink library and its tests with one sanitizer in a build
# directory of its own and runs the tests of the link runtime (stream
# handler, messenger, waiting tools) and of the device model (hub,
# components, fields, files, transfers, the late-answer stress tests).
# Under ThreadSanitizer also the run on every board at once (in process,
# against the virtual board), its console and the review the boards share;
# under AddressSanitizer also the window's in-process tests, its Boards
# tab's among them (a real Tk, on the X display in DISPLAY or, when none is
# set, on a private Xvfb started here; they skip without a display). Any
# report ends the run with an error.
#
#   run-sanitized.sh thread    ThreadSanitizer in build-tsan
#   run-sanitized.sh address   AddressSanitizer in build-asan
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the test files that hold the suites the filter below takes are built
# (a test added to another file runs here once its file is listed).
proto_files='proto/link/messenger_test.cpp;proto/link/stream_handler_test.cpp'
proto_files+=';proto/link/sync_test.cpp;proto/device/hub_test.cpp'
proto_files+=';proto/device/request_window_test.cpp'
proto_files+=';proto/device/component_test.cpp;proto/device/file_transfer_test.cpp'
proto_files+=';proto/device/parameter_file_test.cpp;proto/wire/message_test.cpp'
case "${1:-}" in
  thread)
    build=build-tsan option=ZALT_SANITIZE_THREAD dirs='proto;provisioning'
    files="$proto_files;provisioning/every_board_test.cpp;provisioning/board_console_test.cpp"
    files+=';provisioning/events_test.cpp;provisioning/board_record_test.cpp'
    files+=';provisioning/command_serial_test.cpp;provisioning/parameter_files_test.cpp'
    files+=';provisioning/parameter_files_platform_test.cpp;provisioning/parameter_review_test.cpp'
    files+=';provisioning/file_finder_platform_test.cpp;provisioning/shared_review_test.cpp'
    ;;
  address)
    build=build-asan option=ZALT_SANITIZE_ADDRESS dirs='proto;gui'
    files="$proto_files;gui/actions_test.cpp;gui/boards_tab_test.cpp;gui/gui_probe_test.cpp"
    files+=';gui/review_dialog_test.cpp;gui/settings_test.cpp;gui/window_widgets_test.cpp'
    files+=';gui/worker_test.cpp'
    ;;
  *) echo "usage: $0 thread|address" >&2; exit 2 ;;
esac
# Line tables are all a sanitizer's report needs, and build far faster than
# full debug information.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -D"$option"=ON -DZALT_TEST_DIRS="$dirs" -DZALT_TEST_FILES="$files" -DZALT_BUILD_BENCH=OFF \
  -DZALT_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" --target zalt_tests
filter='*StreamHandler*:*Messenger*:Listen.*:Semaphore.*:Seconds.*:TimerService.*:Timer.*'
filter+=':*Hub*:*Component*:*Field*:*File*:*Transfer*:RequestWindow.*'
if [ "$1" = thread ]; then
  # Some kernels place mappings where ThreadSanitizer cannot work with
  # address randomisation on; run without it when setarch is there.
  run=()
  if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
    run=(setarch "$(uname -m)" -R)
  fi
  # And every board at once: the per-board sequencers, their events, the
  # console and the review they share.
  filter+=':EveryBoardInProcess.*:BoardConsole.*:BoardScope.*:SharedReview*'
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
