#!/usr/bin/env bash
# Checks the Debian package of the build in ./build (or the folder given):
# builds it with cpack, checks that it depends on runtime libraries alone,
# unpacks it into a scratch root with dpkg -x (nothing is installed on this
# machine, the package database is not touched), and runs the programs from
# there: `zalt --help` and every other program's --help. The scratch folder
# is removed at the end. Needs dpkg-dev, file and desktop-file-utils
# (install-deps.sh --tests).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
programs=(trov zalt zalt-board zalt-esp zalt-miniloader zalt-gui)

scratch=$(mktemp -d /tmp/zalt-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "test-package: $*" >&2; exit 1; }

cmake --build "$build" --target "${programs[@]}" >/dev/null
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$scratch"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "expected one package in $scratch/out"
deb=${debs[0]}

# Dependencies: the shared libraries the programs load (libc6, libtk8.6, ...),
# never a development package, a compiler or a build tool.
depends=$(dpkg-deb -f "$deb" Depends)
echo "package $(basename "$deb"), $(($(stat -c %s "$deb") / 1024)) KiB"
echo "  Depends: $depends"
names=$(tr ',|' '\n\n' <<<"$depends" | sed -E 's/^ *//; s/[ (].*//' | grep -v '^$' || true)
[[ -n "$names" ]] || fail "the package has no dependencies: dpkg-shlibdeps did not run"
for needed in libc6 libstdc++6 libtk8.6 libtcl8.6 libssl3 zlib1g; do
  grep -qxF "$needed" <<<"$names" || fail "Depends lacks $needed"
done
while read -r name; do
  case "$name" in
    *-dev | *-dev:* | cmake | ninja-build | build-essential | g++* | gcc* | clang* | pkg-config)
      fail "Depends names a build-time package: $name" ;;
    lib* | zlib1g) ;;
    *) fail "Depends names a package that is not a library: $name" ;;
  esac
done <<<"$names"

# Unpack into the scratch root and look at what arrived.
root=$scratch/root
dpkg -x "$deb" "$root"
for p in "${programs[@]}"; do
  [[ -x "$root/usr/bin/$p" ]] || fail "usr/bin/$p is missing"
done
desktop=$root/usr/share/applications/zalt-gui.desktop
[[ -f "$desktop" ]] || fail "the desktop entry is missing"
[[ -f "$root/usr/share/icons/hicolor/scalable/apps/zalt-gui.svg" ]] || fail "the icon is missing"
grep -qx 'Exec=zalt-gui' "$desktop" && grep -qx 'Icon=zalt-gui' "$desktop" ||
  fail "the desktop entry does not start zalt-gui with its icon"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || fail "the desktop entry is not valid"
fi

# The programs run from there.
out=$("$root/usr/bin/zalt" --help) || fail "zalt --help ended with status $?"
grep -q -- '--tr_dump_parameters' <<<"$out" || fail "zalt --help does not list the options"
for p in trov zalt-board zalt-esp zalt-miniloader; do
  "$root/usr/bin/$p" --help >"$scratch/help.out" 2>&1 ||
    { cat "$scratch/help.out" >&2; fail "$p --help ended with status $?"; }
  grep -q "$p" "$scratch/help.out" || fail "$p --help does not name the program"
done
echo "package test passed: every program under usr/bin, the desktop entry and icon; zalt --help runs from the scratch root"
