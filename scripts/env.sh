# Sourced by scripts/run and scripts/test: what WebKitGTK needs to run headless.
# shellcheck shell=bash

# Starts an Xvfb of our own when there is no display, exporting DISPLAY and VORLA_XVFB_PID; the
# caller stops it (kill "$VORLA_XVFB_PID") when it is done.
vorla_ensure_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  local display
  for display in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ] && continue
    Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    VORLA_XVFB_PID=$!
    for _ in $(seq 50); do
      [ -e "/tmp/.X11-unix/X$display" ] && break
      sleep 0.1
    done
    export DISPLAY=":$display"
    return 0
  done
  echo "no free X display for Xvfb" >&2
  return 1
}

# No GPU here: software rendering; no accessibility bus in the UI process.
export LIBGL_ALWAYS_SOFTWARE=1
export NO_AT_BRIDGE=1
