#!/usr/bin/env bash
# The main job against the virtual board: talk to the autopilot, switch it
# into its USB/UART bridge, flash the ESP32 behind it, and upload new
# autopilot firmware through the bootloader. Needs a build in ./build
# (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build
work=$(mktemp -d /tmp/zalt-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

start_board() {  # start_board NAME [options...]: prints nothing, waits for PORT
  local name=$1; shift
  "$bin/sim/zalt-board" --link "$work/$name" --state "$work/$name.json" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^PORT ' "$work/$name.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "zalt-board did not start"; cat "$work/$name.err"; exit 1
}

step() { printf '\n== %s\n' "$*"; }
trov() { "$bin/proto/trov" --cache "$work/cache" "serial:$work/board" "$@"; }

start_board board --baud 921600
step "Autopilot: protocol information and components"
trov info
step "Autopilot: the first parameters of $(trov params | wc -l)"
trov params | head -8
step "Autopilot: calibration offsets"
trov params | grep Offsets_ || true

step "Switch the autopilot into its USB/UART bridge and restart it"
trov set BoardTavikMini_modules_uMux 2
trov command 18
sleep 1

step "Flash the ESP32 behind the bridge"
head -c 28000 /dev/urandom >"$work/bootloader.bin"
head -c 3072 /dev/zero | tr '\0' '\377' >"$work/partitions.bin"
{ head -c 200000 /dev/urandom; head -c 200000 /dev/zero; } >"$work/app.bin"
"$bin/espflash/zalt-esp" -p "$work/board" -b 460800 write_flash \
  0x1000 "$work/bootloader.bin" 0x8000 "$work/partitions.bin" \
  0x10000 "$work/app.bin"

step "Upload autopilot firmware through the bootloader (a second board)"
start_board board2 --erase-time 0.2
head -c 20000 /dev/urandom >"$work/firmware.bin"
"$bin/miniloader/zalt-miniloader" --serial "$work/board2" "$work/firmware.bin" </dev/null

step "What reached the boards"
kill -USR1 "${pids[@]}"
sleep 0.5
python3 - "$work" <<'PY'
import hashlib, json, sys
work = sys.argv[1]
def md5(path): return hashlib.md5(open(path, 'rb').read()).hexdigest()
s = json.load(open(f"{work}/board.json"))
files = {0x1000: "bootloader.bin", 0x8000: "partitions.bin", 0x10000: "app.bin"}
regions = s.get("esp32", {}).get("regions", [])
ok = True
for r in regions:
    name = files.get(r["offset"])
    good = name is not None and md5(f"{work}/{name}") == r["md5"]
    ok &= good
    print(f"ESP32 flash 0x{r['offset']:05x} {r['length']:7d} bytes {r['md5']} {'matches ' + name if good else 'MISMATCH'}")
s2 = json.load(open(f"{work}/board2.json"))
fw = s2["ap_firmware"]
good = fw["md5"] == md5(f"{work}/firmware.bin")
ok &= good
print(f"AP firmware {fw['size']} bytes {fw['md5']} {'matches firmware.bin' if good else 'MISMATCH'}")
sys.exit(0 if ok and len(regions) == 3 else 1)
PY
echo "demo finished: everything landed byte-exact"
