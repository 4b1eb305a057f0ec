#!/usr/bin/env bash
# How long a dump of 250 parameters takes with the Windows zalt.exe under
# Wine (through a COM port mapped onto the board's pseudo-terminal) against
# the same run of the Linux zalt, both against a zalt-board paced at 115200
# baud. Each run starts a fresh board; the median of RUNS runs is printed
# for both, with their ratio, and the start-up of zalt.exe alone (--help)
# under Wine for comparison.
#
#   bash bench/windows_dump.sh [RUNS]
#
# Needs build/ (scripts/build.sh) and build-win/ (scripts/build-windows.sh);
# runs the packed zalt.exe (build-win/zalt-windows-x64/, beside its DLLs).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
root=$(pwd)
work=$(mktemp -d /tmp/zalt-win-bench.XXXXXX)
source scripts/wine-env.sh
trap 'wine_cleanup; rm -rf "$work"' EXIT

# 250 parameters in the board file's line form.
for i in $(seq 0 249); do echo "Bench_param_$i = $((i * 7 % 1000)).25 -10000 10000"; done >"$work/params.txt"

seconds() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# dump_once PROGRAM...: a fresh paced board, one dump, the seconds it took.
dump_once() {
  start_board board --baud 115200 --board "$work/params.txt"
  rm -rf "$work/run" && mkdir -p "$work/run"
  local start end
  start=$(seconds)
  (cd "$work/run" && "$@" --tr_dump_parameters </dev/null >"$work/run.log" 2>&1)
  end=$(seconds)
  local lines
  lines=$(cat "$work"/run/*.properties | wc -l)
  if [[ $lines -ne 250 ]]; then
    echo "dump wrote $lines lines, not 250" >&2
    cat "$work/run.log" >&2
    exit 1
  fi
  kill "${boards[-1]}"
  wait "${boards[-1]}" 2>/dev/null || true
  unset 'boards[-1]'
  awk "BEGIN { print $end - $start }"
}

linux=$(for _ in $(seq "$runs"); do dump_once "$root/build/provisioning/zalt" --port "$work/board"; done | median)
# The server that wine_prefix leaves running keeps the output of that call as
# its own and prints a dump of its handles when it is ended (by wine_cleanup
# on exit): that output goes to a log, not among the figures.
wine_prefix "COM7=$work/board" >"$work/wineserver.log" 2>&1
startup=$(for _ in $(seq "$runs"); do
  s=$(seconds)
  wine "$root/build-win/zalt-windows-x64/zalt.exe" --help </dev/null >/dev/null 2>&1
  e=$(seconds)
  awk "BEGIN { print $e - $s }"
done | median)
windows=$(for _ in $(seq "$runs"); do dump_once wine "$root/build-win/zalt-windows-x64/zalt.exe" --port COM7; done | median)

printf 'dump of 250 parameters at 115200 baud, median of %d runs\n' "$runs"
printf '  Linux zalt:            %6.2f s\n' "$linux"
printf '  Windows zalt.exe/Wine: %6.2f s (of which Wine start-up of zalt.exe --help: %.2f s)\n' \
  "$windows" "$startup"
printf '  ratio Windows/Linux:   %6.2f\n' "$(awk "BEGIN { print $windows / $linux }")"
