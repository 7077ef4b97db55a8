#!/usr/bin/env bash
# The real program against the demo web application: the desktop page is requested with the
# shell's user agent, and closing the main window ends the process with status 0.
source "$(dirname "$0")/lib.sh"

USER_AGENT='Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15 VorlaDesktop/0.1.2'

start_demo
VORLA_DESKTOP_URL="$DEMO_URL/" "$BUILD/vorla-desktop" 2> "$WORK/shell.err" &
shell=$!
PIDS+=($shell)

wait_for "curl -fs '$DEMO_URL/__reports' | grep -q '\"load\"'" 60 || fail "the desktop page never loaded: $(cat "$WORK/shell.err")"
requests=$(curl -fs "$DEMO_URL/__requests")
echo "$requests" | node -e '
  const requests = JSON.parse(require("fs").readFileSync(0, "utf8"));
  const desktop = requests.filter((r) => r.method === "GET" && r.target === "/desktop");
  if (desktop.length !== 1) { console.error("GET /desktop requests:", JSON.stringify(requests)); process.exit(1); }
  if (desktop[0].user_agent !== process.argv[1]) { console.error("user agent:", desktop[0].user_agent); process.exit(1); }
' "$USER_AGENT" || fail "GET /desktop with the shell's user agent"

[ "$(window_count Vorla)" = 1 ] || fail "expected one window titled Vorla"
[ "$("$BUILD/tests/vorla-x11-windows" icon Vorla)" = 32x32 ] || fail "the window shows no 32x32 icon"
close_windows Vorla
wait_for "! kill -0 $shell 2>/dev/null" 20 || fail "the process did not end after its last window closed"
status=0
wait "$shell" || status=$?
[ "$status" = 0 ] || fail "exit status $status: $(cat "$WORK/shell.err")"
echo "PASS"
