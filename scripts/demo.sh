#!/usr/bin/env bash
# The main job against the virtual board: a provisioning run with zalt,
# named to the board's port with --port. Back up every parameter, write
# parameters from a file, upload new autopilot firmware through the
# bootloader, back up again, then switch the autopilot into its USB/UART
# bridge and flash the ESP32 behind it. At the end the board's own state
# file is compared with what was asked for. Needs a build in ./build
# (scripts/build.sh).
#
# zalt-board stays in bridge mode once it is there (until it ends), so the
# bridge and the ESP32 come last.
#
# Then the same job on a bench of three boards at once: zalt --all_ports over
# three virtual boards played by one zalt-board process, each board by its
# own worker, with a record per board (--report); the records and the three
# boards' state files are checked too.
#
# The run works in a temporary folder, removed when the script ends, however
# it ends. What it is about stays in build/demo/ (emptied at the start of each
# run): the two backups and the board's state file.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build
results=$PWD/build/demo
work=$(mktemp -d /tmp/zalt-demo.XXXXXX)
board_pid=
bench_pid=
cleanup() {
  local status=$?
  if [ -n "$board_pid" ]; then kill "$board_pid" 2>/dev/null || true; fi
  if [ -n "$bench_pid" ]; then kill "$bench_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  if [ "$status" -ne 0 ] && [ -s "$work/board.err" ]; then
    echo "zalt-board said:"
    cat "$work/board.err"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$results"

step() { printf '\n== %s\n' "$*"; }
# zalt runs in the work folder: its dumps and its description cache go there.
zalt() { (cd "$work" && "$bin/provisioning/zalt" --port "$work/board" "$@"); }

"$bin/sim/zalt-board" --link "$work/board" --state "$work/board.json" --baud 921600 \
  --boot-time 0.5 --erase-time 0.2 >"$work/board.out" 2>"$work/board.err" &
board_pid=$!
for _ in $(seq 100); do
  grep -q '^PORT ' "$work/board.out" 2>/dev/null && break
  sleep 0.05
done
grep -q '^PORT ' "$work/board.out" || { echo "zalt-board did not start"; exit 1; }

step "Back up every autopilot parameter"
zalt --tr_dump_parameters
first_dump=$(cd "$work" && ls -1 ./*.properties | head -1)
first_dump=$work/${first_dump#./}

step "Write parameters from a file"
cat >"$work/tuning.properties" <<'EOF'
Sys_autostart=4002
Offsets_accel_xOffset=0.0125
Offsets_accel_yOffset=-0.0042
EOF
zalt --tr_write_parameters tuning.properties --sys_wait_parameters 1

step "Restart the autopilot into its bootloader and upload new firmware"
head -c 20000 /dev/urandom >"$work/ap-firmware.bin"
zalt --tr_reset_bootloader --tr_firmware ap-firmware.bin

step "Back up every parameter again"
sleep 1  # the new firmware boots
zalt --tr_dump_parameters
second_dump=$(cd "$work" && ls -1t ./*.properties | grep -v tuning | head -1)
second_dump=$work/${second_dump#./}

step "Switch the autopilot into its USB/UART bridge, restart it, flash the ESP32"
head -c 28000 /dev/urandom >"$work/bootloader.bin"
head -c 3072 /dev/zero | tr '\0' '\377' >"$work/partitions.bin"
{ head -c 200000 /dev/urandom; head -c 200000 /dev/zero; } >"$work/app.bin"
zalt --tr_esp_reset_bootloader --sys_wait_parameters 1 --sys_wait_esp_boot 1 \
  --esp_bootloader bootloader.bin --esp_parttable partitions.bin --esp_firmware app.bin \
  --esp_baudrate 460800

step "What reached the board"
kill -USR1 "$board_pid"
sleep 0.5
python3 - "$work" "$first_dump" "$second_dump" <<'PY'
import hashlib, json, re, sys
work, first, second = sys.argv[1:4]
def md5(path): return hashlib.md5(open(path, 'rb').read()).hexdigest()
def props(path):
    return [(m[0], float(m[1])) for m in re.findall(r'(\w+)\s*=\s*(-?\d+(?:\.\d+)?(?:e[-+]?\d+)?)', open(path).read())]
s = json.load(open(f"{work}/board.json"))
board = [(p["name"], p["value"]) for p in s["parameters"]]
ok = True
def check(good, text):
    global ok
    ok &= good
    print(("ok       " if good else "MISMATCH ") + text)
before, after = props(first), props(second)
check(len(before) == len(board) and [n for n, _ in before] == [n for n, _ in board],
      f"first backup {first}: {len(before)} parameters in the board's order")
bridge = "BoardTavikMini_modules_uMux"  # written after the second backup
check([p for p in after if p[0] != bridge] == [p for p in board if p[0] != bridge],
      f"second backup {second}: {len(after)} parameters, every value as the board holds it "
      f"(but {bridge}, set for the bridge afterwards)")
wanted = dict(props(f"{work}/tuning.properties"))
now = dict(board)
for name, value in wanted.items():
    check(abs(now[name] - value) <= 1e-5 * max(abs(value), abs(now[name])),
          f"parameter {name} = {now[name]!r} (asked {value!r}, was {dict(before)[name]!r})")
fw = s["ap_firmware"]
check(fw["md5"] == md5(f"{work}/ap-firmware.bin"), f"AP firmware {fw['size']} bytes {fw['md5']} is ap-firmware.bin")
check(now["BoardTavikMini_modules_uMux"] == 2 and s["mode"] == "bridge", f"board in {s['mode']} mode")
files = {0x1000: "bootloader.bin", 0x8000: "partitions.bin", 0x10000: "app.bin"}
regions = s.get("esp32", {}).get("regions", [])
check(len(regions) == 3, f"{len(regions)} ESP32 flash regions written")
for r in regions:
    name = files.get(r["offset"])
    check(name is not None and md5(f"{work}/{name}") == r["md5"],
          f"ESP32 flash 0x{r['offset']:05x} {r['length']:7d} bytes {r['md5']} is {name}")
sys.exit(0 if ok else 1)
PY

step "Three boards at once: back up, write parameters and upload firmware on every board"
"$bin/sim/zalt-board" --count 3 --link "$work/bench" --state "$work/bench.json" --baud 921600 \
  --boot-time 0.5 --erase-time 0.2 >"$work/bench.out" 2>"$work/board.err" &
bench_pid=$!
for _ in $(seq 100); do
  [ "$(grep -c '^PORT ' "$work/bench.out" 2>/dev/null)" = 3 ] && break
  sleep 0.05
done
[ "$(grep -c '^PORT ' "$work/bench.out")" = 3 ] || { echo "zalt-board did not start"; exit 1; }
(cd "$work" && "$bin/provisioning/zalt" --all_ports \
  --port "$work/bench-1" --port "$work/bench-2" --port "$work/bench-3" \
  --tr_dump_parameters --tr_write_parameters tuning.properties --sys_wait_parameters 1 \
  --tr_reset_bootloader --tr_firmware ap-firmware.bin --report bench.jsonl)

step "What reached the three boards, and their records"
kill -USR1 "$bench_pid"
sleep 0.5
python3 - "$work" <<'PY'
import hashlib, json, os, re, sys
work = sys.argv[1]
def md5(path): return hashlib.md5(open(path, 'rb').read()).hexdigest()
records = {r["port"]: r for r in map(json.loads, open(f"{work}/bench.jsonl"))}
ok = True
def check(good, text):
    global ok
    ok &= good
    print(("ok       " if good else "MISMATCH ") + text)
check(len(records) == 3, f"{len(records)} records in bench.jsonl")
wanted = dict((m[0], float(m[1])) for m in re.findall(r'(\w+)=(\S+)', open(f"{work}/tuning.properties").read()))
for n in (1, 2, 3):
    port = f"{work}/bench-{n}"
    r = records.get(port, {})
    s = json.load(open(f"{work}/bench-{n}.json"))
    steps = {x["name"]: x for x in r.get("steps", [])}
    check(r.get("outcome") == "succeeded", f"board {n}: record says {r.get('outcome')}, "
          + ", ".join(f"{k} {v['outcome']}" for k, v in steps.items()))
    backup = steps.get("parameter_dump", {}).get("detail", {})
    check(backup.get("file", "").endswith(f"-bench-{n}.properties")
          and md5(f"{work}/{backup['file']}") == backup.get("md5"),
          f"board {n}: backup {backup.get('file')} as recorded")
    now = dict((p["name"], p["value"]) for p in s["parameters"])
    check(all(abs(now[k] - v) <= 1e-5 * max(abs(v), 1) for k, v in wanted.items()),
          f"board {n}: the parameters of tuning.properties")
    check(s["ap_firmware"]["md5"] == md5(f"{work}/ap-firmware.bin")
          == steps.get("ap_firmware", {}).get("detail", {}).get("md5"),
          f"board {n}: AP firmware {s['ap_firmware']['md5']}, as recorded")
sys.exit(0 if ok else 1)
PY

mkdir -p "$results"
cp "$first_dump" "$second_dump" "$work/board.json" "$work/bench.jsonl" "$results/"
echo
echo "demo finished: everything landed as asked. Kept in build/demo/:"
echo "  backups $(basename "$first_dump") and $(basename "$second_dump"), board state board.json,"
echo "  the three boards' records bench.jsonl"
