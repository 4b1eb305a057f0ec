#!/usr/bin/env bash
# Every board at once: how long zalt --all_ports takes for N virtual boards
# against one board alone, and the CPU it uses per board.
#
#   bash bench/every_board.sh [BUILD_DIR] [COUNTS]
#
# COUNTS (default "1 8 16"): for each N, N virtual boards (zalt-board --count N) paced at
# 115200 baud (the ESP32 at 921600 after its rate change), 1 ms turnaround,
# and two zalt --all_ports runs over them, as on a bench:
#   A: parameter dump, parameter write, restart into the bootloader, and a
#      256 KiB autopilot firmware upload (at 115200);
#   B: the USB/UART bridge switch (parameters, restart) and a 1 MiB ESP32
#      image at 921600 (a board stays bridged, so this comes last).
# Printed per N: the seconds of A, B and both, their ratio to N = 1, the
# CPU seconds of zalt (user + system) per board, and whether every board
# succeeded (exit status and the report's outcomes).
set -u
build=$(cd "${1:-build}" && pwd)
counts=${2:-1 8 16}
board=$build/sim/zalt-board
zalt=$build/provisioning/zalt
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; rm -rf "$work"' EXIT
source "$(dirname "$0")/virtual_board.sh"

now() { date +%s.%N; }

head -c 262144 /dev/urandom >"$work/ap.bin"
head -c 1048576 /dev/urandom >"$work/esp.bin"
printf 'Sys_autostart=4002\nOffsets_accel_xOffset=0.0125\n' >"$work/tuning.properties"

# run_zalt LOG ARGS...: zalt --all_ports in the work folder; prints
# "<seconds> <cpu seconds> <exit status>".
run_zalt() {
  local log=$1
  shift
  local start end status
  start=$(now)
  # `times` in the subshell gives its children's CPU time: zalt's.
  (cd "$work" && "$zalt" --all_ports "$@" >"$log" 2>&1; echo $? >"$work/status"; times >"$work/time")
  end=$(now)
  status=$(cat "$work/status")
  # The children's line: "0m1.234s 0m0.567s".
  cpu=$(sed -n 2p "$work/time" | awk '{ n = 0; for (i = 1; i <= 2; ++i) { split($i, p, "m");
        n += p[1] * 60 + p[2] } print n }')
  awk -v s="$start" -v e="$end" -v c="$cpu" -v r="$status" 'BEGIN { printf "%.3f %.3f %s\n", e - s, c, r }'
}

base_a=""
base_b=""
printf '%-6s %8s %8s %8s %8s %10s %s\n' boards A_s B_s total_s ratio cpu/board result
for n in $counts; do
  rm -f "$work"/20*.properties "$work"/report.jsonl
  # One process plays the N boards, one PORT line each.
  start_boards "$n" --baud 115200 --latency 0.001 --boot-time 0.5 --erase-time 0.5 \
    --state "$work/b.json"
  read -r a_s a_cpu a_rc < <(run_zalt "$work/a.log" "${ports[@]}" --report report.jsonl \
    --tr_dump_parameters --tr_write_parameters tuning.properties --sys_wait_parameters 0 \
    --tr_reset_bootloader --tr_firmware ap.bin)
  sleep 1  # the new firmware boots
  read -r b_s b_cpu b_rc < <(run_zalt "$work/b.log" "${ports[@]}" --report report.jsonl \
    --tr_esp_reset_bootloader --sys_wait_parameters 0 --sys_wait_esp_boot 1 \
    --esp_firmware esp.bin --esp_baudrate 921600)
  total=$(awk -v a="$a_s" -v b="$b_s" 'BEGIN { print a + b }')
  [ -z "$base_a" ] && { base_a=$a_s; base_b=$b_s; }
  ratio=$(awk -v t="$total" -v a="$base_a" -v b="$base_b" 'BEGIN { printf "%.3f", t / (a + b) }')
  cpu=$(awk -v a="$a_cpu" -v b="$b_cpu" -v n="$n" 'BEGIN { printf "%.3f", (a + b) / n }')
  failed=$(grep -c '"outcome": "failed"}$' "$work/report.jsonl")
  records=$(wc -l <"$work/report.jsonl")
  printf '%-6s %8.2f %8.2f %8.2f %8s %10s exit %s/%s, %s records, %s failed\n' \
    "$n" "$a_s" "$b_s" "$total" "$ratio" "$cpu" "$a_rc" "$b_rc" "$records" "$failed"
  if [ "$failed" != 0 ]; then tail -n 30 "$work/a.log" "$work/b.log"; fi
  stop_board
done
