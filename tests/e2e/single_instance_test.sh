#!/usr/bin/env bash
# The real program twice: the second launch hands its working directory and arguments to the
# first and ends with status 0 without loading the GUI libraries or the shell's (the shell module,
# libsoup, GIO, ICU, libgcrypt); the first brings its main window to the front.
source "$(dirname "$0")/lib.sh"


start_demo
VORLA_DESKTOP_URL="$DEMO_URL/" "$BUILD/vorla-desktop" 2> "$WORK/first.err" &
first=$!
PIDS+=($first)
wait_for "curl -fs '$DEMO_URL/__reports' | grep -q '\"load\"'" 60 || fail "the desktop page never loaded: $(cat "$WORK/first.err")"
[ -S "$XDG_RUNTIME_DIR/com.vorla.desktop-siw" ] || fail "no hand-over socket"

"$BUILD/tests/vorla-x11-windows" unfocus
[ "$("$BUILD/tests/vorla-x11-windows" focused Vorla)" = no ] || fail "the main window kept the focus"

mkdir -p "$WORK/a|b"
status=0
(cd "$WORK/a|b" && LD_DEBUG=libs VORLA_DESKTOP_URL="$DEMO_URL/" "$BUILD/vorla-desktop" "vorla://auth?code=1" \
  > "$WORK/second.out" 2> "$WORK/second.err") || status=$?
[ "$status" = 0 ] || fail "the second launch ended with status $status: $(grep -v '^ *[0-9]*:' "$WORK/second.err")"
grep -q 'calling init: .*libc\.so' "$WORK/second.err" || fail "LD_DEBUG gave no library list"
if grep -E 'init: .*lib(gtk|webkit2gtk|javascriptcoregtk|gdk|vorla-desktop-shell|soup|gio|icuuc|gcrypt)' "$WORK/second.err"; then
  fail "the second launch loaded the GUI libraries or the shell's"
fi

wait_for "[ \"\$('$BUILD/tests/vorla-x11-windows' focused Vorla)\" = yes ]" 20 ||
  fail "the first instance did not bring its main window to the front"
[ "$(window_count Vorla)" = 1 ] || fail "expected still one window titled Vorla"
kill -0 "$first" || fail "the first instance ended"

close_windows Vorla
wait_for "! kill -0 $first 2>/dev/null" 20 || fail "the first instance did not end after its last window closed"
wait "$first" || fail "the first instance ended with status $?"
[ ! -e "$XDG_RUNTIME_DIR/com.vorla.desktop-siw" ] || fail "the hand-over socket outlived the instance"

# Now the next launch is a first instance again.
VORLA_DESKTOP_URL="$DEMO_URL/" "$BUILD/vorla-desktop" 2> "$WORK/third.err" &
third=$!
PIDS+=($third)
wait_for "[ \"\$(window_count Vorla)\" = 1 ]" 60 || fail "the next launch did not open its window: $(cat "$WORK/third.err")"
close_windows Vorla
wait "$third" || fail "the next launch ended with status $?"
echo "PASS"
