#!/usr/bin/env bash
# A firmware upload on a busy computer: the uploading zalt process is stopped
# (SIGSTOP) for a while, several times, and continued (SIGCONT), as a loaded
# machine may do to it; the upload must still end whole.
#
#   bash bench/upload_pause.sh [BUILD_DIR] [STOPS] [STOP_SECONDS]
#
# One virtual board (zalt-board) paced at 115200 baud is restarted into its
# bootloader, then `zalt --tr_firmware` uploads a 64 KiB image to it; once
# the erase is done, zalt is stopped STOPS times (default 3) for
# STOP_SECONDS (default 0.3), 0.7 s apart. Printed: each stop, the upload's
# attempts and failed requests as zalt said them, its exit status, the
# record's attempts, the board's erases, and whether the image the board
# keeps is the one uploaded.
set -u
build=$(cd "${1:-build}" && pwd)
stops=${2:-3}
pause=${3:-0.3}
board=$build/sim/zalt-board
zalt=$build/provisioning/zalt
work=$(mktemp -d)
board_pid=""
cleanup() {
  [ -n "$board_pid" ] && kill -TERM "$board_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

head -c 65536 /dev/urandom >"$work/ap.bin"
"$board" --baud 115200 --boot-time 0.3 --erase-time 0.2 --state "$work/state.json" \
  --link "$work/board" >"$work/board.out" 2>&1 &
board_pid=$!
for _ in $(seq 100); do [ -e "$work/board" ] && break; sleep 0.05; done

(cd "$work" && "$zalt" --port "$work/board" --tr_reset_bootloader >"$work/reset.log" 2>&1) ||
  { echo "could not restart the board into its bootloader:"; cat "$work/reset.log"; exit 1; }

start=$(date +%s.%N)
(cd "$work" && exec "$zalt" --port "$work/board" --tr_firmware ap.bin --report report.jsonl \
  >"$work/upload.log" 2>&1) &
zalt_pid=$!
for _ in $(seq 400); do grep -q "Erase completed in" "$work/upload.log" && break; sleep 0.01; done
sleep 0.3
for i in $(seq "$stops"); do
  kill -0 "$zalt_pid" 2>/dev/null || { echo "stop $i: zalt had already ended"; break; }
  kill -STOP "$zalt_pid"
  sleep "$pause"
  kill -CONT "$zalt_pid"
  echo "stop $i: zalt stopped for $pause s"
  sleep 0.7
done
wait "$zalt_pid"
status=$?
end=$(date +%s.%N)

kill -TERM "$board_pid"
wait "$board_pid" 2>/dev/null
board_pid=""

echo "upload: exit status $status, $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }') s"
tr '\r' '\n' <"$work/upload.log" |
  grep -E "Upload attempt|Write failed|did not answer|No valid reply|refused|Written in|left without|Writing FW" |
  sed 's/^/  zalt: /'
python3 - "$work" <<'PY'
import hashlib, json, sys
work = sys.argv[1]
records = [json.loads(line) for line in open(work + "/report.jsonl")]
steps = [s for r in records for s in r["steps"] if s["name"] == "ap_firmware"]
print("record: ap_firmware %s, attempts %s" % (steps[-1]["outcome"], steps[-1]["detail"].get("attempts")))
state = json.load(open(work + "/state.json"))
sent = hashlib.md5(open(work + "/ap.bin", "rb").read()).hexdigest()
whole = state["ap_firmware"]["md5"] == sent
print("board: erases %d, image %s" % (state["bootloader"]["erases"],
      "whole" if whole else "NOT the one uploaded"))
sys.exit(0 if whole else 1)
PY
[ $? -eq 0 ] && [ "$status" -eq 0 ]
