#!/usr/bin/env bash
# Cross-builds Zalt for 64-bit Windows on Debian 12 and packs the release:
#   build-win/zalt-windows-x64.zip
# Installs what is missing (MinGW-w64, Wine, zlib for MinGW, the GoogleTest
# sources), builds GoogleTest and Tcl/Tk 8.6 for Windows once per machine
# into a cache folder outside the clone (ZALT_WIN_CACHE, default
# ~/.cache/zalt-win, one folder per version), then every program and the
# test runner in build-win/. Tcl/Tk come from Debian's source packages: a
# deb-src entry is added for the download and removed again.
# Run as root or as a user with sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
cache=${ZALT_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zalt-win}
triple=x86_64-w64-mingw32
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

step_start=$SECONDS
step() {
  echo "build-windows: $1 ($((SECONDS - step_start)) s)"
  step_start=$SECONDS
}

# --------------------------------------------------------------- packages
packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine wine64 googletest rapidjson-dev cmake ninja-build make zip unzip dpkg-dev python3
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} > 0)); then
  echo "build-windows: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
step "packages"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# ------------------------------------------------------------- GoogleTest
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest_prefix=$cache/googletest-$gtest_version
if [[ ! -f $gtest_prefix/.done ]]; then
  rm -rf "$gtest_prefix" "$cache/googletest-build"
  cmake -S /usr/src/googletest -B "$cache/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_prefix" \
    -Dgtest_disable_pthreads=OFF "${launcher[@]}" >/dev/null
  cmake --build "$cache/googletest-build" -j "$jobs"
  cmake --install "$cache/googletest-build" >/dev/null
  rm -rf "$cache/googletest-build"
  touch "$gtest_prefix/.done"
fi
step "GoogleTest $gtest_version"

# ---------------------------------------------------------------- Tcl/Tk
# Debian's own sources of the Tcl/Tk the Linux build uses, configured for
# Windows (win/configure). The source download needs a deb-src entry, which
# exists only for the length of the download.
tcl_version=$(apt-cache show --no-all-versions tcl8.6 | sed -n 's/^Version: //p' | head -n1)
tk_version=$(apt-cache show --no-all-versions tk8.6 | sed -n 's/^Version: //p' | head -n1)
tcltk_prefix=$cache/tcltk-${tcl_version}-${tk_version}
if [[ ! -f $tcltk_prefix/.done ]]; then
  work=$(mktemp -d)
  src_list=/etc/apt/sources.list.d/zalt-win-src.sources
  cleanup_src() {
    "${sudo_cmd[@]}" rm -f "$src_list"
    "${sudo_cmd[@]}" apt-get update -q >/dev/null 2>&1 || true
    rm -rf "$work"
  }
  trap cleanup_src EXIT
  sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources 2>/dev/null |
    "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  if ! grep -q '^Types: deb-src' "$src_list"; then
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
      "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -q >/dev/null
  (cd "$work" && apt-get source -q --download-only "tcl8.6=$tcl_version" "tk8.6=$tk_version" >/dev/null)
  "${sudo_cmd[@]}" rm -f "$src_list"
  (cd "$work" && for d in *.dsc; do dpkg-source -q -x "$d" >/dev/null; done)
  rm -rf "$tcltk_prefix"
  tcl_src=$(ls -d "$work"/tcl8.6-*/ | head -n1)
  tk_src=$(ls -d "$work"/tk8.6-*/ | head -n1)
  flags=(--host=$triple --prefix="$tcltk_prefix" --enable-64bit --enable-threads)
  (cd "$tcl_src/win" && CC="$triple-gcc-posix" ./configure "${flags[@]}" >/dev/null &&
     make -j "$jobs" >/dev/null && make install >/dev/null)
  (cd "$tk_src/win" && CC="$triple-gcc-posix" ./configure "${flags[@]}" \
     --with-tcl="$tcl_src/win" >/dev/null && make -j "$jobs" >/dev/null && make install >/dev/null)
  cleanup_src
  trap - EXIT
  touch "$tcltk_prefix/.done"
fi
step "Tcl/Tk $tcl_version / $tk_version"

# ------------------------------------------------------------------- Zalt
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_FIND_ROOT_PATH="$gtest_prefix" \
  -DZALT_TCLTK_PREFIX="$tcltk_prefix" "${launcher[@]}" "$@" >/dev/null
cmake --build build-win -j "$jobs"
step "cross-build"

# ---------------------------------------------------------------- release
stage=build-win/zalt-windows-x64
rm -rf "$stage" build-win/zalt-windows-x64.zip
mkdir -p "$stage/lib"
for program in zalt-gui zalt zalt-miniloader zalt-esp trov; do
  path=$(find build-win -name "$program.exe" -not -path "*/zalt-windows-x64/*" | head -n1)
  "$triple-strip" -o "$stage/$program.exe" "$path"
done
cp "$tcltk_prefix"/bin/tcl86*.dll "$tcltk_prefix"/bin/tk86*.dll "$stage/"
# Tcl's DLL loads zlib's (compressed channels), built with it.
cp "$tcltk_prefix/bin/zlib1.dll" "$stage/"
cp -r "$tcltk_prefix/lib/tcl8.6" "$tcltk_prefix/lib/tk8.6" "$stage/lib/"
cp packaging/windows/README.txt "$stage/README.txt"
sed -i 's/$/\r/' "$stage/README.txt"
(cd build-win && zip -q -r -9 zalt-windows-x64.zip zalt-windows-x64)
step "zip"
echo "build-windows: build-win/zalt-windows-x64.zip ($(du -h build-win/zalt-windows-x64.zip | cut -f1))"
