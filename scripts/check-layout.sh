#!/usr/bin/env bash
# Checks the layering rules of the tree:
#  - product code (every .cpp/.h outside testing/ folders, tests and
#    benchmarks) includes no test double or fixture from a testing/ folder;
#  - each layer of the Trovlink library includes only itself and the layers
#    below it: base <- proto/wire <- proto/transport <- proto/link <-
#    proto/device; miniloader/ and espflash/ include only base, wire and
#    transport; provisioning/ includes those layers and itself, never gui/;
#    gui/ includes those and provisioning/;
#  - the programs' main files (programs/) may include any library; no other
#    file includes programs/;
#  - in the CMake target graph of a configured build folder (default: build),
#    no library or program depends on a target of its own or a higher layer
#    (the programs zalt and zalt-gui stand above gui) or on a testing/tests
#    target, and no folder's test target links another folder's; every link
#    counts, public, private or interface.
# Usage: scripts/check-layout.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
failures=0
fail() { echo "layout: $*" >&2; failures=$((failures + 1)); }

# Which include prefixes each folder's product code may use.
declare -A allowed=(
  [base]="base"
  [proto/wire]="base proto/wire"
  [proto/transport]="base proto/wire proto/transport"
  [proto/link]="base proto/wire proto/transport proto/link"
  [proto/device]="base proto/wire proto/transport proto/link proto/device"
  [miniloader]="base proto/wire proto/transport miniloader"
  [espflash]="base proto/wire proto/transport espflash"
  [provisioning]="base proto/wire proto/transport proto/link proto/device miniloader espflash provisioning"
  [gui]="base proto/wire proto/transport proto/link proto/device miniloader espflash provisioning gui"
  [programs]="base proto miniloader espflash sim provisioning gui programs"
)
product_files=$(git ls-files '*.cpp' '*.h' | grep -v -e '/testing/' -e '_test\.cpp$' \
  -e '^tests/' -e '^bench/' -e '^fuzz/' || true)
# Nothing but a program's main file includes one.
while IFS=: read -r file inc; do
  [[ "$file" == programs/* ]] || fail "$file includes the program file $inc"
done < <(git ls-files '*.cpp' '*.h' | xargs grep -H '^#include "programs/' |
  sed -n 's/^\([^:]*\):#include "\([^"]*\)".*/\1:\2/p' || true)
for file in $product_files; do
  while IFS= read -r inc; do
    [[ -z "$inc" ]] && continue
    if [[ "$inc" == */testing/* ]]; then
      fail "$file includes the test helper $inc"
    fi
    folder=$(dirname "$file")
    [[ -v "allowed[$folder]" ]] || continue
    ok=0
    for prefix in ${allowed[$folder]}; do
      [[ "$inc" == "$prefix/"* ]] && ok=1
    done
    ((ok)) || fail "$file ($folder) includes $inc from a higher layer"
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done

# The target graph.
if [[ -f "$build/CMakeCache.txt" ]]; then
  dot_dir=$(mktemp -d)
  trap 'rm -rf "$dot_dir"' EXIT
  cmake "$build" --graphviz="$dot_dir/targets.dot" >/dev/null
  declare -A rank=([base]=0 [proto_wire]=1 [transport]=2 [proto_link]=3 [proto]=4
                   [miniloader]=3 [espflash]=3 [sim]=5 [provisioning]=5 [gui]=6
                   [zalt]=7 [zalt-gui]=7)
  while read -r from to; do
    if [[ -v "rank[$from]" ]]; then
      [[ "$to" == *_testing || "$to" == *_tests ]] && fail "product library $from links $to"
      if [[ -v "rank[$to]" ]] && ((rank[$to] >= rank[$from])); then
        fail "$from links $to, which is not below it"
      fi
    fi
    # (The one runner, zalt_tests, links every folder's test target.)
    if [[ "$from" == *_tests && "$to" == *_tests && "$from" != zalt_tests ]]; then
      fail "test target $from links test target $to"
    fi
  # Every edge: public, private ("[ style = dotted ]") and interface ones.
  done < <(sed -n 's|^ *"node[0-9]*" -> "node[0-9]*" *\(\[[^]]*\] *\)\{0,1\}// \(.*\) -> \(.*\)$|\2 \3|p' \
    "$dot_dir/targets.dot")
else
  echo "layout: no configured build in $build; target graph not checked" >&2
fi

if ((failures)); then
  echo "layout: $failures rule(s) broken" >&2
  exit 1
fi
echo "layout rules hold"
