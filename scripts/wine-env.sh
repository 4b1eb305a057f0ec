#!/usr/bin/env bash
# Sourced by the scripts that run Windows programs under Wine against the
# virtual board (scripts/test-windows.sh, bench/windows_dump.sh). The caller
# sets `work` (a scratch folder it removes) and calls wine_cleanup on exit.
#
#   start_board NAME [zalt-board options]  a board linked at $work/NAME
#   wine_prefix COM5=PATH ...              a Wine prefix in $work/wine with
#                                          those COM ports, server running
#   wine_cleanup                           ends the server and the boards

boards=()

start_board() {
  local name=$1
  shift
  rm -f "$work/$name.out"  # a board of the same name before this one
  "${ZALT_LINUX_BUILD:-build}/sim/zalt-board" --link "$work/$name" --state "$work/$name.json" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  boards+=($!)
  for _ in $(seq 100); do
    grep -q '^PORT ' "$work/$name.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "zalt-board $name did not start" >&2
  cat "$work/$name.err" >&2
  return 1
}

wine_prefix() {
  export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineboot -i </dev/null >/dev/null 2>&1
  local port
  for port in "$@"; do
    wine reg add 'HKLM\Software\Wine\Ports' /v "${port%%=*}" /d "${port#*=}" /f \
      </dev/null >/dev/null 2>&1
  done
  # The ports are read when the server starts.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  wineserver -p
  # The first Wine process starts services that inherit its output and never
  # exit: it runs with its output elsewhere, so that later pipes end.
  wine cmd /c exit </dev/null >/dev/null 2>&1
}

wine_cleanup() {
  if [[ -n ${WINEPREFIX:-} ]]; then wineserver -k >/dev/null 2>&1 || true; fi
  local pid
  for pid in "${boards[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
