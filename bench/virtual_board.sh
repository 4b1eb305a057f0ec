# Sourced by the bench scripts: start and stop one virtual board.
#   start_board ARGS...   starts $board with ARGS in the background; its pid
#                         in $pid, its port in $port, its output in
#                         $work/board
#   start_boards N ARGS...  the same with --count N: N boards, one process;
#                         "--port PORT" for each board in the array $ports
#   stop_board            ends it (the board writes its state file on exit)
start_board() {
  "$board" "$@" >"$work/board" 2>/dev/null &
  pid=$!
  port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^PORT //p' "$work/board")
    [ -n "$port" ] && break
    sleep 0.05
  done
}
start_boards() {
  local n=$1
  shift
  "$board" --count "$n" "$@" >"$work/board" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 100); do
    [ "$(grep -c '^PORT ' "$work/board" 2>/dev/null)" = "$n" ] && break
    sleep 0.05
  done
  ports=()
  for p in $(sed -n 's/^PORT //p' "$work/board"); do ports+=(--port "$p"); done
}
stop_board() {
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
}
