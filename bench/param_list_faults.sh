#!/usr/bin/env bash
# How often `trov params` reads the whole parameter list from the virtual
# board under byte loss or corruption, over several seeds: the share of
# lists the first pass alone read whole, and the share whole after the
# second pass over the numbers that got no answer. Every run must either
# list every parameter (exit 0) or exit non-zero; a run that exits 0 with a
# short list is counted as a false success (there must be none).
#
#   bash bench/param_list_faults.sh [BUILD_DIR] [SEEDS] [TIMEOUT] [FAULTS]
#
# FAULTS: "drop corrupt" (both, the default), "drop" or "corrupt".
#
# Prints one line per run and one summary line per fault and rate.
set -u
build=${1:-build}
seeds=${2:-12}
timeout=${3:-0.25}
faults=${4:-drop corrupt}
board=$build/sim/zalt-board
trov=$build/proto/trov
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

total_params() {
  # The built-in board's parameter count, from a fault-free run.
  run_once "" 0 1 >/dev/null
  wc -l <"$work/out"
}

# run_once FAULT RATE SEED: runs the board and trov once; leaves trov's
# output in $work/out and $work/err and its status in $work/status.
run_once() {
  local fault=$1 rate=$2 seed=$3
  local args=(--seed "$seed")
  if [ -n "$fault" ]; then args+=("--$fault-rate" "$rate"); fi
  "$board" "${args[@]}" >"$work/board" 2>/dev/null &
  local pid=$! port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^PORT //p' "$work/board")
    [ -n "$port" ] && break
    sleep 0.05
  done
  "$trov" --no-cache -v --timeout "$timeout" "serial:$port" params >"$work/out" 2>"$work/err"
  echo $? >"$work/status"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null
}

whole=$(total_params)
echo "fault-free list: $whole parameters"
for fault in $faults; do
  for rate in 0.002 0.01; do
    firstWhole=0 finalWhole=0 failed=0 falseSuccess=0
    for seed in $(seq 1 "$seeds"); do
      run_once "$fault" "$rate" "$seed"
      status=$(cat "$work/status")
      lines=$(wc -l <"$work/out")
      again=$(grep -c "asking again" "$work/err")
      if [ "$status" -eq 0 ] && [ "$lines" -eq "$whole" ]; then
        finalWhole=$((finalWhole + 1))
        [ "$again" -eq 0 ] && firstWhole=$((firstWhole + 1))
      elif [ "$status" -eq 0 ]; then
        falseSuccess=$((falseSuccess + 1))
      else
        failed=$((failed + 1))
      fi
      echo "$fault $rate seed $seed: exit $status, $lines lines, second pass: $again; $(grep 'trov:' "$work/err" | head -1)"
    done
    echo "SUMMARY $fault-rate $rate: whole after the first pass $firstWhole/$seeds," \
         "whole after the second pass $finalWhole/$seeds, failed (exit 1) $failed, false success $falseSuccess"
  done
done
