# Sourced by the test scripts. use_private_display: when no X display is
# set and Xvfb is installed, starts a private Xvfb on the first free display
# number, exports DISPLAY for it and ends it when the sourcing script ends
# (an EXIT trap). Does nothing when DISPLAY is set or Xvfb is missing.
use_private_display() {
  [[ -z "${DISPLAY:-}" ]] && command -v Xvfb >/dev/null 2>&1 || return 0
  display_file=$(mktemp)
  Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp 9>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null; rm -f "$display_file"' EXIT
  for _ in $(seq 100); do
    [[ -s "$display_file" ]] && break
    sleep 0.1
  done
  export DISPLAY=":$(head -n1 "$display_file")"
}
