#!/usr/bin/env bash
# Installs the Debian 12 packages that Zalt needs. Idempotent: only packages
# that are missing are installed. Run as root (or with sudo available).
#   install-deps.sh            what the programs need to build and run (the
#                              main job)
#   install-deps.sh --tests    also what the tests need: GoogleTest, Google
#                              Benchmark, clang for the fuzz targets, and the
#                              package test's tools
#   install-deps.sh --gui      also the GUI test tools (implies --tests)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  tcl8.6-dev tk8.6-dev
  zlib1g-dev libssl-dev rapidjson-dev python3
)
tests=false gui=false
for arg in "$@"; do
  case "$arg" in
    --tests) tests=true ;;
    --gui) tests=true gui=true ;;
    *) echo "install-deps: unknown option $arg (--tests, --gui)" >&2; exit 2 ;;
  esac
done
if $tests; then
  packages+=(
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    file desktop-file-utils
  )
fi
if $gui; then
  packages+=(xvfb xdotool imagemagick)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: everything is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
