#!/usr/bin/env bash
# A first launch with a callback link starts normally; with no sign-in pending the link is dropped.
source "$(dirname "$0")/lib.sh"

start_demo
VORLA_DESKTOP_URL="$DEMO_URL" "$BUILD/vorla-desktop" "vorla://auth?code=launch" 2> "$WORK/shell.err" &
shell=$!
PIDS+=($shell)
wait_for "curl -fs '$DEMO_URL/__reports' | grep -q '\"load\"'" 60 || fail "the desktop page never loaded: $(cat "$WORK/shell.err")"
[ "$(window_count Vorla)" = 1 ] || fail "expected one window titled Vorla"
requests=$(curl -fs "$DEMO_URL/__requests")
[[ "$requests" != *desktop-auth* ]] || fail "the launch link reached the web application: $requests"
close_windows Vorla
wait "$shell" || fail "exit status $?: $(cat "$WORK/shell.err")"
echo "PASS"
