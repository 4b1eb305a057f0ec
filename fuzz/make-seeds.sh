#!/usr/bin/env bash
# Writes the fuzz targets' seed corpora into fuzz/corpus/<target>/ with the
# seed generator (fuzz/seeds/make_seeds.cpp), built in the fuzz build
# directory. Seeds are overwritten; regression inputs kept beside them (files
# named regression-*) stay.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZALT_FUZZ_BUILD_DIR:-$root/build-fuzz}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZALT_BUILD_FUZZ=ON \
  -DZALT_BUILD_TESTS=OFF -DZALT_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" make_fuzz_seeds
"$build/fuzz/make_fuzz_seeds" "$root/fuzz/corpus"
for dir in "$root"/fuzz/corpus/*/; do
  echo "$(basename "$dir"): $(ls "$dir" | wc -l) files, $(du -sk "$dir" | cut -f1) KiB"
done
