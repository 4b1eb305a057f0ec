#!/usr/bin/env bash
# Tests the Windows build under Wine against the Linux virtual board:
#  1. the Windows test runner (build-win/zalt_tests.exe), with a COM port
#     mapped onto a zalt-board's pseudo-terminal for the serial-port tests;
#  2. three end-to-end runs of the Windows zalt.exe against a zalt-board
#     through a COM port: a parameter dump (the file has CR LF line ends),
#     an autopilot firmware upload through the bootloader, and the bridge
#     switch with an ESP32 write;
#  3. a smoke run of the packed zalt-gui.exe on the X display, with a
#     screenshot kept in build-win/artifacts/.
# Runs scripts/build-windows.sh first (incremental once its caches exist;
# the Linux zalt-board comes from scripts/build.sh). Needs DISPLAY for step 3, which is
# skipped without one. Wine runs in a prefix of its own, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
win=$root/build-win
[[ -x build/sim/zalt-board ]] || bash scripts/build.sh
build_start=$SECONDS
bash scripts/build-windows.sh
echo "test-windows: build-windows.sh took $((SECONDS - build_start)) s"

step_start=$SECONDS
step() {
  echo "test-windows: $1 ($((SECONDS - step_start)) s)"
  step_start=$SECONDS
}

work=$(mktemp -d /tmp/zalt-win-test.XXXXXX)
source scripts/wine-env.sh
trap 'wine_cleanup; rm -rf "$work"' EXIT

# Writes the board's state file and prints one of its values (a Python
# expression over the state `s`).
board_state() {
  local name=$1 expr=$2 index=$3
  kill -USR1 "${boards[$index]}"
  sleep 0.5
  python3 -c "import json; s=json.load(open('$work/$name.json')); print($expr)"
}

# The packed release, unpacked as a Windows user does: the end-to-end runs
# and the window use its programs.
(cd "$work" && unzip -q "$win/zalt-windows-x64.zip")
release=$work/zalt-windows-x64

# COM5 serves the runner's serial-port tests, COM6 the end-to-end runs.
start_board unit
start_board e2e --baud 921600 --boot-time 0.5 --erase-time 0.2
wine_prefix "COM5=$work/unit" "COM6=$work/e2e"
step "Wine prefix with COM5 and COM6"

# ----------------------------------------------------------- the runner
(cd "$win" && ZALT_TEST_COM=COM5 WINEDEBUG=-all wine ./zalt_tests.exe --gtest_brief=1 </dev/null) \
  | tee "$work/runner.log" | tail -n 40
grep -q '^\[  PASSED  \]' "$work/runner.log"
if grep -q '^\[  FAILED  \]' "$work/runner.log"; then
  echo "test-windows: the Windows test runner failed"
  exit 1
fi
step "Windows test runner: $(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?.*/\1/p' "$work/runner.log") tests passed"

# ------------------------------------------------- zalt.exe end to end
run_zalt() { (cd "$work/run" && wine "$release/zalt.exe" --port COM6 "$@" </dev/null); }
mkdir -p "$work/run"

run_zalt --tr_dump_parameters | tee "$work/dump.log" | tail -n 5
dump=$(ls "$work"/run/*.properties)
lines=$(wc -l <"$dump")
crlf=$(grep -c $'\r$' "$dump" || true)
parameters=$(board_state e2e 'len(s["parameters"])' 1)
if [[ $lines -ne $parameters || $crlf -ne $lines ]]; then
  echo "test-windows: dump has $lines lines, $crlf with CR LF; the board has $parameters parameters"
  exit 1
fi
step "end-to-end 1: parameter dump, $lines lines, every one ending in CR LF"

head -c 20000 /dev/urandom >"$work/run/ap-firmware.bin"
run_zalt --tr_reset_bootloader --tr_firmware ap-firmware.bin | tr '\r' '\n' | tail -n 5
want=$(md5sum <"$work/run/ap-firmware.bin" | cut -d' ' -f1)
got=$(board_state e2e 's["ap_firmware"]["md5"]' 1)
if [[ $got != "$want" ]]; then
  echo "test-windows: the board holds AP firmware $got, not ap-firmware.bin ($want)"
  exit 1
fi
step "end-to-end 2: AP firmware upload, image $want on the board"

head -c 28000 /dev/urandom >"$work/run/bootloader.bin"
head -c 3072 /dev/zero | tr '\0' '\377' >"$work/run/partitions.bin"
{ head -c 100000 /dev/urandom; head -c 100000 /dev/zero; } >"$work/run/app.bin"
sleep 1  # the new firmware boots
run_zalt --tr_esp_reset_bootloader --sys_wait_parameters 1 --sys_wait_esp_boot 1 \
  --esp_bootloader bootloader.bin --esp_parttable partitions.bin --esp_firmware app.bin \
  --esp_baudrate 460800 | tr '\r' '\n' | tail -n 5
wanted=$(cd "$work/run" && for f in bootloader.bin partitions.bin app.bin; do md5sum <"$f" | cut -d' ' -f1; done | tr '\n' ' ')
regions=$(board_state e2e '" ".join(r["md5"] for r in sorted(s.get("esp32", {}).get("regions", []), key=lambda r: r["offset"])) + " " + s["mode"]' 1)
if [[ $regions != "${wanted}bridge" ]]; then
  echo "test-windows: ESP32 regions and mode are '$regions', wanted '${wanted}bridge'"
  exit 1
fi
step "end-to-end 3: bridge switch and ESP32 write, three regions as written"

# ------------------------------------------------------- zalt-gui.exe
if [[ -n ${DISPLAY:-} ]] && command -v xdotool >/dev/null && command -v import >/dev/null; then
  mkdir -p "$win/artifacts"
  gui_dir=$release
  (cd "$gui_dir" && wine ./zalt-gui.exe </dev/null >"$work/gui.out" 2>&1) &
  window=
  for _ in $(seq 120); do
    window=$(xdotool search --name '^ZALT - Zalt Flash Tool$' 2>/dev/null | head -n1 || true)
    [[ -n $window ]] && break
    sleep 0.5
  done
  if [[ -z $window ]]; then
    echo "test-windows: zalt-gui.exe opened no window"
    cat "$work/gui.out"
    exit 1
  fi
  sleep 3  # the first paint
  import -window "$window" "$win/artifacts/zalt-gui-windows.png"
  # As Windows closes a window: taskkill without /f sends it WM_CLOSE.
  wine taskkill /im zalt-gui.exe </dev/null >/dev/null 2>&1 || true
  for _ in $(seq 40); do
    [[ -f $gui_dir/.config_zalt.json ]] && break
    sleep 0.25
  done
  if [[ ! -f $gui_dir/.config_zalt.json ]] || ! grep -q $'\r$' "$gui_dir/.config_zalt.json"; then
    echo "test-windows: closing the window wrote no settings file with CR LF line ends"
    exit 1
  fi
  step "zalt-gui.exe: window shown (build-win/artifacts/zalt-gui-windows.png), settings saved with CR LF"
else
  echo "test-windows: no X display (or no xdotool/ImageMagick): zalt-gui.exe not started"
fi
echo "test-windows: all Windows tests passed"
