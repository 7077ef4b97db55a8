#!/usr/bin/env bash
# A copy marked as installed from the Debian package (the update test program, its shell module
# rewritten by the bundle-kind tool) against the release server: it asks for "linux-x86_64-deb"
# first, and a newer release is announced with one notification naming its version, with nothing
# downloaded, written or started, and the program running on. Run under with_test_ca.sh and
# private_loopback.sh, with a display and a session bus.
source "$(dirname "$0")/lib.sh"
unset https_proxy
PORT=${VORLA_E2E_RELEASE_PORT:?}
TOOL=${1:?the bundle-kind tool}
APP="$WORK/app" ROOT="$WORK/root" TMP="$WORK/tmp"
mkdir -p "$APP" "$ROOT" "$TMP"
cp -r "$BUILD"/vorla-desktop-update-e2e "$BUILD"/libvorla-desktop-update-e2e-shell.so "$BUILD"/libvorla-host-gtk.so \
  "$BUILD"/webkit-extensions "$APP"
"$TOOL" "$APP/libvorla-desktop-update-e2e-shell.so" DEB

"$BUILD/tests/vorla-notification-recorder" > "$WORK/notifications" 2> "$WORK/recorder.err" &
PIDS+=($!)
wait_for "grep -q listening '$WORK/notifications'" 10 || fail "recorder: $(cat "$WORK/recorder.err")"
"$BUILD/vorla-release-server" --cert "$VORLA_TEST_TLS_CERT" --key "$VORLA_TEST_TLS_KEY" --root "$ROOT" \
  --port "$PORT" > "$WORK/server.log" 2>&1 &
PIDS+=($!)
wait_for "grep -q listening '$WORK/server.log'" 10 || fail "release server did not start: $(cat "$WORK/server.log")"
start_demo

manifest() {
  printf '{"version":"9.9.9","platforms":{"%s":{"url":"https://127.0.0.1:%s/package.deb","signature":"c2ln"}}}' \
    "$1" "$PORT" > "$ROOT/latest.json"
}
# Runs the program until it has written a line or shown a notification, then closes it. Each run
# has its own stderr file: a web process of the previous one may still write to its file a moment later.
run_once() {
  ERR="$WORK/stderr.$1"
  VORLA_DESKTOP_URL="$DEMO_URL/" TMPDIR="$TMP" "$APP/vorla-desktop-update-e2e" 2> "$ERR" &
  local pid=$!
  PIDS+=($pid)
  wait_for "grep -q '^updater: ' '$ERR' || [ \$(wc -l < '$WORK/notifications') -gt 1 ]" 60 ||
    fail "$1: the update cycle did nothing: $(cat "$ERR")"
  wait_for "[ \"\$(window_count Vorla)\" = 1 ]" 60 || fail "$1: no window: $(cat "$ERR")"
  close_windows Vorla
  local status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "$1: exit $status: $(cat "$ERR")"
}

manifest windows-x86_64-nsis
run_once candidates
grep -qxF 'updater: check failed: None of the fallback platforms `["linux-x86_64-deb", "linux-x86_64"]` were found in the response `platforms` object' \
  "$ERR" || fail "candidates: $(cat "$ERR")"

manifest linux-x86_64-deb
run_once newer-release
[ -z "$(grep '^updater: ' "$ERR")" ] || fail "newer release: $(cat "$ERR")"
[ "$(tail -n +2 "$WORK/notifications")" = "$(printf 'Vorla 9.9.9 is available\tInstall it with your system'"'"'s package manager.')" ] ||
  fail "notifications: $(cat "$WORK/notifications")"
[ -z "$(ls "$TMP")" ] || fail "files were written: $(ls "$TMP")"
requests=$(curl -fs --cacert "$VORLA_TEST_CA" "https://127.0.0.1:$PORT/__requests")
! echo "$requests" | grep -q package.deb || fail "the package was downloaded: $requests"
echo PASS
