#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and
# runs each for a bounded number of iterations. Any crash, hang or sanitizer
# report fails the script.
#   scripts/run-fuzz.sh [runs-per-target]   (default 200000)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZALT_FUZZ_BUILD_DIR:-$root/build-fuzz}"
runs="${1:-200000}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZALT_BUILD_FUZZ=ON \
  -DZALT_BUILD_TESTS=OFF -DZALT_BUILD_BENCH=OFF >/dev/null
targets=()
for src in "$root"/fuzz/*.cpp; do
  targets+=("fuzz_$(basename "$src" .cpp)")
done
ninja -C "$build" "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  echo "== $target: $runs runs"
  if ! (cd "$build" && "./fuzz/$target" -runs="$runs" -max_len=600 -timeout=10 \
          -print_final_stats=1 "$corpus" 2>"$build/$target.log"); then
    echo "FAILED: $target (see $build/$target.log)"
    tail -n 40 "$build/$target.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb|Done" "$build/$target.log" || true
  fi
done
exit $status
