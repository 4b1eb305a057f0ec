#!/usr/bin/env bash
# The parameter list against the virtual board: how fast, and how often
# whole, with requests in flight (the default window) and with one request
# at a time (--window 1), side by side in one run.
#
#   bash bench/param_list_faults.sh [BUILD_DIR] [SEEDS] [TIMEOUT] [FAULTS]
#
# 1. Paced 115200 baud, 1 ms turnaround, the built-in board (249 parameters),
#    cache warm: `zalt --tr_dump_parameters`, against the stop-and-wait wire
#    bound (request and answer frame at 10 bits per byte, plus the
#    turnaround, per parameter); and `trov params` with either window.
# 2. Unpaced pseudo-terminal, 2 ms turnaround (a USB-like link): `trov params`
#    with either window, and their ratio.
# 3. A board that holds only 2 requests (--max-pending 2), 1 ms turnaround,
#    unpaced: either window.
# 4. Byte faults (FAULTS: "drop corrupt", "drop" or "corrupt") at 0.2 % and
#    1 %, both directions, unpaced, SEEDS seeds: per run the exit status, the
#    lines, the passes and the seconds; per fault and rate the lists whole
#    after the first pass, whole in the end, failed and false successes (a
#    run that exits 0 with a short list; there must be none), and the
#    slowest whole list. TIMEOUT is trov's --timeout (the first attempt's
#    time-out before a turnaround is measured).
set -u
build=$(cd "${1:-build}" && pwd)
seeds=${2:-6}
timeout=${3:-0.25}
faults=${4:-drop corrupt}
board=$build/sim/zalt-board
trov=$build/proto/trov
zalt=$build/provisioning/zalt
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; rm -rf "$work"' EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

source "$(dirname "$0")/virtual_board.sh"

# trov_once WINDOW BOARD_ARGS...: one `trov params` on a fresh board; leaves
# its output in $work/out and $work/err, its status in $work/status and its
# seconds in $work/seconds.
trov_once() {
  local window=$1
  shift
  start_board "$@"
  local start end
  start=$(now)
  "$trov" --no-cache -v --timeout "$timeout" --window "$window" "serial:$port" params \
    >"$work/out" 2>"$work/err"
  echo $? >"$work/status"
  end=$(now)
  awk "BEGIN { print $end - $start }" >"$work/seconds"
  stop_board
}

# timed WINDOW RUNS BOARD_ARGS...: the median seconds of whole lists; the
# files of the last run stay, as trov_once leaves them.
timed() {
  local window=$1 runs=$2
  shift 2
  for _ in $(seq 1 "$runs"); do
    trov_once "$window" "$@"
    if [ "$(cat "$work/status")" -eq 0 ]; then cat "$work/seconds"; fi
  done | median
}

trov_once 1 --seed 1
whole=$(wc -l <"$work/out")
echo "fault-free list: $whole parameters"

# 1. Paced 115200 baud, 1 ms turnaround.
request=7 answer=43  # frame bytes of REQ_PARAM (1-byte payload) and PARAM (37)
bound=$(awk "BEGIN { printf \"%.3f\", $whole * (($request + $answer) * 10 / 115200 + 0.001) }")
mkdir -p "$work/zalt"
dump() {
  start_board --baud 115200 --latency 0.001
  rm -f "$work"/zalt/*.properties
  local start end
  start=$(now)
  (cd "$work/zalt" && "$zalt" --port "$port" --sys_wait_parameters 0 --tr_dump_parameters \
    </dev/null >"$work/zalt.log" 2>&1)
  end=$(now)
  stop_board
  if [ "$(cat "$work"/zalt/*.properties | wc -l)" -ne "$whole" ]; then
    echo "zalt dump incomplete" >&2
    cat "$work/zalt.log" >&2
  fi
  awk "BEGIN { print $end - $start }"
}
dump >/dev/null  # fills the description cache
zaltSeconds=$(for _ in 1 2 3; do dump; done | median)
echo "PACED 115200 baud, 1 ms turnaround: stop-and-wait wire bound ${bound} s;" \
     "zalt --tr_dump_parameters ${zaltSeconds} s:" \
     "$(awk "BEGIN { printf \"%.3f\", $bound / $zaltSeconds }") x the bound"
for window in 1 16; do
  s=$(timed "$window" 3 --baud 115200 --latency 0.001)
  echo "PACED trov params --window $window: ${s} s," \
       "$(awk "BEGIN { printf \"%.3f\", $bound / $s }") x the bound"
done

# 2. Unpaced, 2 ms turnaround.
one=$(timed 1 3 --latency 0.002)
many=$(timed 16 3 --latency 0.002)
echo "UNPACED 2 ms turnaround: --window 1 ${one} s, --window 16 ${many} s:" \
     "$(awk "BEGIN { printf \"%.2f\", $one / $many }") x faster"

# 3. A board that holds two requests; the last run's files show how one ends.
one=$(timed 1 3 --latency 0.001 --max-pending 2)
many=$(timed 16 3 --latency 0.001 --max-pending 2)
echo "MAX-PENDING 2, 1 ms turnaround: --window 1 ${one} s, --window 16 ${many} s" \
     "(a run: exit $(cat "$work/status"), $(wc -l <"$work/out") lines)"

# 4. Byte faults.
for fault in $faults; do
  for rate in 0.002 0.01; do
    firstWhole=0 finalWhole=0 failed=0 falseSuccess=0 slowest=0
    for seed in $(seq 1 "$seeds"); do
      trov_once 16 --seed "$seed" "--$fault-rate" "$rate"
      status=$(cat "$work/status")
      lines=$(wc -l <"$work/out")
      again=$(grep -c "asking again" "$work/err")
      seconds=$(cat "$work/seconds")
      if [ "$status" -eq 0 ] && [ "$lines" -eq "$whole" ]; then
        finalWhole=$((finalWhole + 1))
        [ "$again" -eq 0 ] && firstWhole=$((firstWhole + 1))
        slowest=$(awk "BEGIN { print ($seconds > $slowest) ? $seconds : $slowest }")
      elif [ "$status" -eq 0 ]; then
        falseSuccess=$((falseSuccess + 1))
      else
        failed=$((failed + 1))
      fi
      echo "$fault $rate seed $seed: exit $status, $lines lines, passes $((again + 1)), ${seconds} s;" \
           "$(grep 'trov:' "$work/err" | head -1)"
    done
    echo "SUMMARY $fault-rate $rate: whole after the first pass $firstWhole/$seeds," \
         "whole in the end $finalWhole/$seeds, failed (exit 1) $failed," \
         "false success $falseSuccess, slowest whole list ${slowest} s"
  done
done
