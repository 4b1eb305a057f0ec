# Sourced by run-fuzz.sh and fuzz-coverage.sh: the fuzz targets to work on
# and their clang build.
#   fuzz_target_names NAME...        sets `names`: the given ones, or every
#                                    fuzz/<name>.cpp
#   fuzz_build BUILD_DIR [CMAKE_ARG...]  configures and builds fuzz_<name>
#                                    for each of `names`

fuzz_target_names() {
  names=("$@")
  if [[ ${#names[@]} -eq 0 ]]; then
    for src in "$root"/fuzz/*.cpp; do
      names+=("$(basename "$src" .cpp)")
    done
  fi
}

fuzz_build() {
  local dir="$1"
  shift
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZALT_BUILD_FUZZ=ON "$@" \
    -DZALT_BUILD_TESTS=OFF -DZALT_BUILD_BENCH=OFF >/dev/null
  ninja -C "$dir" "${names[@]/#/fuzz_}"
}
