# Helpers for the end-to-end tests, sourced by each test script.
# shellcheck shell=bash
set -euo pipefail

BUILD=${VORLA_BUILD_DIR:?}
WORK=$(mktemp -d)
export XDG_DATA_HOME="$WORK/data" XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"
# The program checks for updates at start: a closed loopback proxy keeps that off the network
# (tests of the update service point the program at their own server and lift this).
export https_proxy=http://127.0.0.1:9
# A runtime folder of its own, so that the program's single-instance guard sees only this test's
# launches.
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  # A display that went away explains what follows; say so, in the X server's own words.
  if [ -n "${DISPLAY:-}" ] && ! xprop -root > /dev/null 2>&1; then
    echo "the X server of $DISPLAY does not answer; its last lines:" >&2
    tail -n 20 "${VORLA_XVFB_LOG:-/dev/null}" >&2 || true
  fi
  exit 1
}

# Starts the demo web application on an ephemeral port (or $1), with the server options that
# follow; sets DEMO_URL.
start_demo() {
  "$BUILD/vorla-demo-server" --port "${1:-0}" ${DEMO_PAGES:+--pages "$DEMO_PAGES"} "${@:2}" > "$WORK/demo.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do grep -q listening "$WORK/demo.log" && break; sleep 0.05; done
  DEMO_URL=$(sed -n 's/^listening on //p' "$WORK/demo.log")
  [ -n "$DEMO_URL" ] || fail "demo server did not start: $(cat "$WORK/demo.log")"
}

# Waits until `$1` (a command) succeeds, for at most $2 seconds.
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

window_count() { "$BUILD/tests/vorla-x11-windows" count "$1"; }
close_windows() { "$BUILD/tests/vorla-x11-windows" close "$1" >/dev/null; }

# Starts an X server of the test's own with one screen of the given size ("1920x1080") and the
# openbox window manager on it; sets DISPLAY. stop_x ends both.
start_x() {
  rm -f "$WORK/display"
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp 3> "$WORK/display" 2> "$WORK/xvfb.log" &
  X_PID=$!
  PIDS+=($X_PID)
  VORLA_XVFB_LOG="$WORK/xvfb.log"
  wait_for "[ -s '$WORK/display' ]" 20 || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
  export DISPLAY=":$(head -n1 "$WORK/display")"
  openbox --sm-disable --config-file "$(dirname "${BASH_SOURCE[0]}")/openbox-rc.xml" > "$WORK/openbox.log" 2>&1 &
  WM_PID=$!
  PIDS+=($WM_PID)
  wait_for "xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q 'window id'" 20 ||
    fail "openbox did not start: $(cat "$WORK/openbox.log")"
}
stop_x() {
  kill "$WM_PID" "$X_PID" 2> /dev/null || true
  wait "$WM_PID" "$X_PID" 2> /dev/null || true
}

x11() { "$BUILD/tests/vorla-x11-windows" "$@"; }
