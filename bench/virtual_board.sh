# Sourced by the bench scripts: start and stop one virtual board.
#   start_board ARGS...   starts $board with ARGS in the background; its pid
#                         in $pid, its port in $port, its output in
#                         $work/board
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
stop_board() {
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
}
