#!/usr/bin/env bash
# Line coverage of the fuzz targets' corpora: builds the targets with
# source-based coverage (build-fuzz-cov), runs each target once over its
# seeds and regression inputs (fuzz/corpus/<target>/) and, when present, what
# the fuzzer found (build-fuzz/corpus/<target>/), and writes llvm-cov reports
# to build-fuzz-cov/reports/<target>.txt (every file the target reaches).
# Prints the rows of the files each target is about, and the total.
#   scripts/fuzz-coverage.sh [TARGET...]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/fuzz-build.sh"
build="${ZALT_FUZZ_COVERAGE_DIR:-$root/build-fuzz-cov}"
found="${ZALT_FUZZ_BUILD_DIR:-$root/build-fuzz}/corpus"
profdata="$(command -v llvm-profdata-14 || command -v llvm-profdata)"
cov="$(command -v llvm-cov-14 || command -v llvm-cov)"

# The files each target is about.
declare -A files=(
  [frame_decode]="proto/wire/parser.cpp proto/wire/message.cpp"
  [value_text]="proto/wire/protocol.cpp base/strings.cpp"
  [bootloader_frame]="miniloader/parser.cpp"
  [esp_slip_replies]="espflash/wire.cpp"
  [component_cache]="proto/device/component.cpp"
  [board_file]="sim/board_model.cpp sim/autopilot.cpp"
  [network_streams]="proto/transport/streams.cpp"
  [parameter_file]="provisioning/parameter_files.cpp provisioning/word_chars.cpp"
  [arguments]="provisioning/arguments.cpp"
  [settings_file]="gui/settings.cpp"
)

fuzz_target_names "$@"

fuzz_build "$build" -DZALT_FUZZ_COVERAGE=ON

mkdir -p "$build/reports"
for name in "${names[@]}"; do
  target="fuzz_$name"
  rm -f "$build/$name".profraw
  inputs=("$root/fuzz/corpus/$name")
  [[ -d "$found/$name" ]] && inputs+=("$found/$name")
  (cd "$build" && LLVM_PROFILE_FILE="$build/$name.profraw" \
     "./fuzz/$target" -runs=0 -max_len=4096 "${inputs[@]}" >/dev/null 2>&1)
  "$profdata" merge -sparse "$build/$name.profraw" -o "$build/$name.profdata"
  "$cov" report "$build/fuzz/$target" -instr-profile="$build/$name.profdata" \
    -ignore-filename-regex='^/usr/|/fuzz/' >"$build/reports/$name.txt"
  echo "== $target ($(find "${inputs[@]}" -type f | wc -l) inputs)"
  for f in ${files[$name]:-}; do
    awk -v f="$f" '/\.(cpp|h) / && ($1 ~ ("(^|/)" f "$") || f ~ ("(^|/)" $1 "$")) { printf "   %-40s lines %5s  missed %5s  line cover %s\n", f, $8, $9, $10 }' \
      "$build/reports/$name.txt"
  done
  awk '/^TOTAL/ { printf "   %-40s lines %5s  missed %5s  line cover %s\n", "(every file it reaches)", $8, $9, $10 }' \
    "$build/reports/$name.txt"
done
