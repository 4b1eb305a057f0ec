#!/usr/bin/env bash
# Parameter lists on a busy computer, and dumps under byte loss, against the
# virtual board.
#
#   bash bench/busy_link.sh [BUILD_DIR] [RATES] [RUNS] [LOSS_SEEDS]
#
# 1. For each line rate in RATES (default 9600 19200 38400 57600 115200
#    230400), the built-in board paced at that rate with a 1 ms turnaround,
#    description cache warm: `zalt --tr_dump_parameters`, quiet and with four
#    busy-loop processes beside it (normal priority). Per run: the median
#    seconds of RUNS runs (default 3) against the stop-and-wait bound of the
#    rate (request and answer frame at 10 bits a byte plus the turnaround,
#    per parameter), and the bytes the board received against the clean
#    bytes (every request frame of the run sent once: the connect's frames,
#    the count request and one read per parameter).
# 2. LOSS_SEEDS (default 200) dumps, one seed each, with the board losing
#    0.5 % of the bytes (both directions), unpaced, 1 ms turnaround, no
#    description cache: how many were whole, how many failed and why, and
#    the slowest.
# Prints figures; asserts nothing.
set -u
build=$(cd "${1:-build}" && pwd)
rates=${2-9600 19200 38400 57600 115200 230400}
runs=${3:-3}
lossSeeds=${4:-200}
board=$build/sim/zalt-board
zalt=$build/provisioning/zalt
work=$(mktemp -d)
pid="" loops=()
stop_loops() {
  for l in "${loops[@]}"; do kill "$l" 2>/dev/null; done
  for l in "${loops[@]}"; do wait "$l" 2>/dev/null; done
  loops=()
}
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; stop_loops; rm -rf "$work"' EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
json() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"; }

source "$(dirname "$0")/virtual_board.sh"
start_loops() {
  for _ in 1 2 3 4; do
    (while :; do :; done) &
    loops+=($!)
  done
}

# dump CACHE_DIR BOARD_ARGS...: one zalt dump on a fresh board; leaves
# "seconds rx_bytes status lines" in $work/result and the log in $work/zalt.log.
dump() {
  local dir=$1
  shift
  start_board --state "$work/state.json" "$@"
  rm -f "$dir"/*.properties
  local start end status
  start=$(now)
  (cd "$dir" && "$zalt" --port "$port" --sys_wait_parameters 0 --tr_dump_parameters \
    </dev/null >"$work/zalt.log" 2>&1)
  status=$?
  end=$(now)
  stop_board
  local lines=0
  if compgen -G "$dir/*.properties" >/dev/null; then lines=$(cat "$dir"/*.properties | wc -l); fi
  echo "$(awk "BEGIN { print $end - $start }") $(json "$work/state.json" 'd["link"]["rx_bytes"]') $status $lines" \
    >"$work/result"
}

mkdir -p "$work/warm"
dump "$work/warm" --latency 0.001  # fills the description cache
read -r _ _ _ whole <"$work/result"
count=$(json "$work/state.json" 'len(d["parameters"])')
# The clean bytes: the connect's frames with a warm cache (counted from a
# run in which nothing was sent twice: unpaced, quiet) and one 7-byte read
# per parameter plus the count request.
dump "$work/warm" --latency 0.001
read -r _ rx _ _ <"$work/result"
frames=$(json "$work/state.json" 'd["link"]["frames_received"]')
request=7 answer=43  # frame bytes of REQ_PARAM and PARAM
clean=$rx
echo "board: $count parameters; a whole dump writes $whole lines; clean bytes $clean" \
     "($frames frames, each sent once)"
printf '%-8s %-6s %9s %9s %8s %9s %8s  %s\n' rate load seconds bound "x bound" bytes "x clean" result
for rate in $rates; do
  bound=$(awk "BEGIN { printf \"%.3f\", ($count + 1) * (($request + $answer) * 10 / $rate + 0.001) }")
  for load in quiet busy; do
    [ "$load" = busy ] && start_loops
    secs=() bytes=() bad=0
    for _ in $(seq 1 "$runs"); do
      dump "$work/warm" --baud "$rate" --latency 0.001
      read -r s b st l <"$work/result"
      secs+=("$s") bytes+=("$b")
      if [ "$st" -ne 0 ] || [ "$l" -ne "$whole" ]; then bad=$((bad + 1)); fi
    done
    [ "$load" = busy ] && stop_loops
    s=$(printf '%s\n' "${secs[@]}" | median)
    b=$(printf '%s\n' "${bytes[@]}" | median)
    printf '%-8s %-6s %9.3f %9.3f %8.2f %9d %8.2f  %s\n' "$rate" "$load" "$s" "$bound" \
      "$(awk "BEGIN { print $s / $bound }")" "$b" "$(awk "BEGIN { print $b / $clean }")" \
      "$([ "$bad" -eq 0 ] && echo "all whole" || echo "$bad of $runs failed")"
  done
done

# 2. Byte loss.
[ "$lossSeeds" -gt 0 ] || exit 0
: >"$work/times"
whole_runs=0 failed=0 slowest=0
reasons=$work/reasons
: >"$reasons"
for seed in $(seq 1 "$lossSeeds"); do
  mkdir -p "$work/cold"
  rm -rf "$work/cold/cache"
  dump "$work/cold" --latency 0.001 --seed "$seed" --drop-rate 0.005 --fault-direction both
  read -r s _ st l <"$work/result"
  printf '%s ' "$s" >>"$work/times"
  if [ "$st" -eq 0 ] && [ "$l" -eq "$whole" ]; then
    whole_runs=$((whole_runs + 1))
    slowest=$(awk "BEGIN { print ($s > $slowest) ? $s : $slowest }")
  else
    failed=$((failed + 1))
    echo "seed $seed: exit $st, $l lines, ${s} s: $(grep -m1 -iE 'fail|error|No Tr|answered' "$work/zalt.log")" \
      | tee -a "$reasons"
  fi
done
echo "LOSS 0.5 %: $whole_runs of $lossSeeds dumps whole, $failed failed, slowest whole ${slowest} s," \
     "median $(tr ' ' '\n' <"$work/times" | grep . | median) s"
echo "seconds of each dump: $(cat "$work/times")"
