#!/usr/bin/env bash
# How long zalt --all_ports takes to end after a SIGINT when no board is
# erasing or writing its flash.
#
#   bash bench/stop_latency.sh [BUILD_DIR] [COUNTS] [MOMENTS]
#
# For each N in COUNTS (default "1 4 16"), N virtual boards (zalt-board
# --count N, 115200 baud, 20 ms turnaround, so that opening a session and
# reading the parameter list take seconds) and, for each moment in MOMENTS
# (default "0.2 1 3 6" seconds after zalt started), one run of
#   zalt --all_ports --report report.jsonl --tr_dump_parameters
#        --tr_check_parameters_not_null --tr_write_parameters tuning.properties
#        --sys_wait_parameters 30
# sent SIGINT at that moment: early moments stop sessions being opened,
# later ones dumps, checks and the 30 s countdown. Printed per run: the
# seconds from the signal to the end of zalt, its exit status, the records
# in the report and their outcomes, and the step each board was in (from
# the records: the step recorded as stopped). The boards start afresh for
# every run. Prints figures; asserts nothing.
set -u
build=$(cd "${1:-build}" && pwd)
counts=${2:-1 4 16}
moments=${3:-0.2 1 3 6}
board=$build/sim/zalt-board
zalt=$build/provisioning/zalt
work=$(mktemp -d)
pid=""
zpid=""
trap '[ -n "$zpid" ] && kill -KILL "$zpid" 2>/dev/null; [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null;
  rm -rf "$work"' EXIT
source "$(dirname "$0")/virtual_board.sh"

now() { date +%s.%N; }

printf 'Sys_autostart=4002\nOffsets_accel_xOffset=0.0125\n' >"$work/tuning.properties"

printf '%-6s %8s %10s %6s %8s  %s\n' boards signal_s to_exit_s exit records 'outcomes / stopped steps'
for n in $counts; do
  for moment in $moments; do
    rm -rf "$work"/20*.properties "$work"/report.jsonl "$work"/cache
    start_boards "$n" --baud 115200 --latency 0.02 --state "$work/b.json"
    (cd "$work" && exec "$zalt" --all_ports --report report.jsonl "${ports[@]}" \
      --tr_dump_parameters --tr_check_parameters_not_null \
      --tr_write_parameters tuning.properties --sys_wait_parameters 30 >"$work/run.log" 2>&1) &
    zpid=$!
    sleep "$moment"
    sent=$(now)
    kill -INT "$zpid" 2>/dev/null
    wait "$zpid"
    status=$?
    zpid=""
    ended=$(now)
    records=$(wc -l <"$work/report.jsonl" 2>/dev/null || echo 0)
    outcomes=$(grep -o '"outcome": "[a-z]*"}$' "$work/report.jsonl" 2>/dev/null |
      sed 's/.*: "\(.*\)"}/\1/' | sort | uniq -c | awk '{ printf "%s%s x%s", s, $2, $1; s = ", " }')
    # The steps the stop cut.
    cut=$(grep -o '"name": "[a-z_]*", "outcome": "stopped"' "$work/report.jsonl" 2>/dev/null |
      sed 's/"name": "\([a-z_]*\)".*/\1/' | sort | uniq -c |
      awk '{ printf "%s%s x%s", s, $2, $1; s = ", " }')
    printf '%-6s %8s %10.3f %6s %8s  %s / %s\n' "$n" "$moment" \
      "$(awk -v s="$sent" -v e="$ended" 'BEGIN { print e - s }')" "$status" "$records" \
      "${outcomes:-none}" "${cut:-none}"
    stop_board
  done
done
