#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and
# runs each, one after another, for a fixed number of inputs. Any crash, hang
# or sanitizer report fails the script, as does a finding of clang's
# thread-safety analysis while the libraries build.
#
#   scripts/run-fuzz.sh            short runs (the test command; well under
#                                  3 minutes for all targets on a loaded
#                                  2-core machine)
#   scripts/run-fuzz.sh --long     10 million inputs per target, for a quiet
#                                  machine (hours)
#   scripts/run-fuzz.sh N          N inputs per target
#   scripts/run-fuzz.sh ... TARGET...  only these targets (e.g. board_file)
#
# Each target starts from its seeds and regression inputs in
# fuzz/corpus/<target>/ (read only) and keeps what it finds in
# build-fuzz/corpus/<target>/. Runs use a fixed seed, so a short run is the
# same run every time. A crashing input is written to build-fuzz/ and its
# report to build-fuzz/fuzz_<target>.log.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/fuzz-build.sh"
build="${ZALT_FUZZ_BUILD_DIR:-$root/build-fuzz}"

runs=""
if [[ $# -gt 0 && "$1" == "--long" ]]; then
  runs=10000000
  shift
elif [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  runs="$1"
  shift
fi

# Short-run inputs per target, sized by each target's speed (executions per
# second under the sanitizers): about 20 seconds each on a busy machine.
declare -A short_runs=(
  [bootloader_frame]=200000
  [esp_slip_replies]=200000
  [frame_decode]=200000
  [value_text]=200000
  [component_cache]=60000
  [board_file]=12000
  [network_streams]=50000
  [parameter_file]=20000
  [arguments]=100000
  [settings_file]=300000
)
# Longest input per target: the JSON documents need room.
declare -A max_len=([component_cache]=4096 [board_file]=4096)
declare -A dict=(
  [frame_decode]=frame_decode.dict
  [bootloader_frame]=bootloader_frame.dict
  [esp_slip_replies]=esp_slip_replies.dict
  [component_cache]=json.dict
  [board_file]=json.dict
  [parameter_file]=parameter_file.dict
  [arguments]=arguments.dict
  [settings_file]=json.dict
)

fuzz_target_names "$@"

fuzz_build "$build"

status=0
started=$SECONDS
for name in "${names[@]}"; do
  target="fuzz_$name"
  n="${runs:-${short_runs[$name]:-200000}}"
  work="$build/corpus/$name"
  mkdir -p "$work" "$root/fuzz/corpus/$name"
  args=(-runs="$n" -seed=1 -max_len="${max_len[$name]:-600}" -timeout=10 -print_final_stats=1)
  if [[ -n "${dict[$name]:-}" ]]; then
    args+=(-dict="$root/fuzz/${dict[$name]}")
  fi
  echo "== $target: $n runs"
  t0=$SECONDS
  if ! (cd "$build" && "./fuzz/$target" "${args[@]}" "$work" "$root/fuzz/corpus/$name" \
          2>"$build/$target.log"); then
    echo "FAILED: $target (see $build/$target.log)"
    tail -n 40 "$build/$target.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb|Done" \
      "$build/$target.log" || true
    echo "   $((SECONDS - t0)) s"
  fi
done
echo "fuzzing took $((SECONDS - started)) s"
exit $status
