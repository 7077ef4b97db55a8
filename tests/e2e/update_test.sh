# The real program, built with a test endpoint and key (vorla-desktop-update-e2e), against the demo
# release server over HTTPS. Run under tests/support/with_test_ca.sh and private_loopback.sh, with
# a display and a session bus. With the server down the program writes one "check failed" line and
# keeps running; with a bad signature, or an older release's signed package offered as the newer
# one, one "failed to install" line, nothing written, and it keeps running; with a good one it
# starts the stand-in installer with its arguments, removes its extraction folder and exits with 0.
source "$(dirname "$0")/lib.sh"
unset https_proxy
command -v minisign zip >/dev/null || fail "minisign and zip are needed"
PORT=${VORLA_E2E_RELEASE_PORT:?}
KEY="$(dirname "$0")/../keys/TEST-ONLY-e2e-update.key"
ROOT="$WORK/root" TMP="$WORK/tmp" RECORD="$WORK/installer-args"
mkdir -p "$ROOT" "$TMP" "$WORK/pkg"

printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\n' "$RECORD" > "$WORK/pkg/setup.exe"
echo "Release notes" > "$WORK/pkg/notes.txt"
(cd "$WORK/pkg" && zip -q "$ROOT/vorla-0.2.0.zip" notes.txt setup.exe)
minisign -S -s "$KEY" -m "$ROOT/vorla-0.2.0.zip" -x "$WORK/good.sig" >/dev/null
echo other > "$WORK/other" && minisign -S -s "$KEY" -m "$WORK/other" -x "$WORK/bad.sig" >/dev/null
# An older release, validly signed for its own version.
(cd "$WORK/pkg" && zip -q "$ROOT/vorla-0.1.0.zip" setup.exe)
minisign -S -s "$KEY" -m "$ROOT/vorla-0.1.0.zip" -x "$WORK/old.sig" -t "timestamp:1760000000 file:vorla-0.1.0.zip version:0.1.0" >/dev/null
# Offers release 0.2.0 with the signature file $1 and the package $2 (the 0.2.0 one by default).
manifest() {
  printf '{"version":"v0.2.0","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64":{"url":"https://127.0.0.1:%s/%s","signature":"%s"}}}' \
    "$PORT" "${2:-vorla-0.2.0.zip}" "$(base64 -w0 < "$1")" > "$ROOT/latest.json"
}

start_demo
# Starts the program with two launch arguments for the installer to hand back. Each launch has
# its own stderr file: a web process of the previous one may still write to its file a moment later.
LAUNCHES=0
launch() {
  LAUNCHES=$((LAUNCHES + 1))
  ERR="$WORK/stderr.$LAUNCHES"
  VORLA_DESKTOP_URL="$DEMO_URL/" TMPDIR="$TMP" "$BUILD/vorla-desktop-update-e2e" "a/b" "--name=x y" 2> "$ERR" &
  SHELL_PID=$!
  PIDS+=($SHELL_PID)
}
updater_lines() { grep '^updater: ' "$ERR" || true; }
# The program has written its one updater line ($1, a pattern), runs on with its window, and
# ends with 0 once that window is closed.
expect_line_and_running() {
  wait_for "[ -n \"\$(updater_lines)\" ]" 60 || fail "$2: no updater line: $(cat "$ERR")"
  wait_for "[ \"\$(window_count Vorla)\" = 1 ]" 60 || fail "$2: no window: $(cat "$ERR")"
  kill -0 "$SHELL_PID" 2>/dev/null || fail "$2: the program ended"
  [ "$(updater_lines | wc -l)" = 1 ] && updater_lines | grep -q "$1" || fail "$2: $(updater_lines)"
  close_windows Vorla
  local status=0
  wait "$SHELL_PID" || status=$?
  [ "$status" = 0 ] || fail "$2: exit $status after closing: $(cat "$ERR")"
}

# The server down: nothing listens on the endpoint's port yet.
launch
expect_line_and_running '^updater: check failed: ' "server down"

"$BUILD/vorla-release-server" --cert "$VORLA_TEST_TLS_CERT" --key "$VORLA_TEST_TLS_KEY" --root "$ROOT" \
  --port "$PORT" > "$WORK/server.log" 2>&1 &
PIDS+=($!)
wait_for "grep -q listening '$WORK/server.log'" 10 || fail "release server did not start: $(cat "$WORK/server.log")"

# A bad signature: the package was fetched, but nothing reached the disk.
manifest "$WORK/bad.sig"
launch
expect_line_and_running '^updater: failed to install 0.2.0: The signature verification failed$' "bad signature"
[ -z "$(ls -d "$TMP"/Vorla-* 2>/dev/null)" ] || fail "bad signature: files were written: $(ls "$TMP")"
[ ! -e "$RECORD" ] || fail "bad signature: the installer ran"

# A rollback: the older release's package, signed for 0.1.0, offered as 0.2.0.
manifest "$WORK/old.sig" vorla-0.1.0.zip
launch
expect_line_and_running '^updater: failed to install 0.2.0: the signed package is for version 0.1.0, not 0.2.0$' "rollback"
[ -z "$(ls -d "$TMP"/Vorla-* 2>/dev/null)" ] || fail "rollback: files were written: $(ls "$TMP")"
[ ! -e "$RECORD" ] || fail "rollback: the installer ran"

# The release: installed, and the program ends with 0 by itself.
manifest "$WORK/good.sig"
launch
status=0
wait "$SHELL_PID" || status=$?
[ "$status" = 0 ] || fail "update: exit $status: $(cat "$ERR")"
[ -z "$(updater_lines)" ] || fail "update: $(updater_lines)"
wait_for "[ -s '$RECORD' ]" 10 || fail "the installer did not run"
expected=$(printf '%s\n' /P /R /UPDATE /ARGS "a/b" "--name=x y")
[ "$(cat "$RECORD")" = "$expected" ] || fail "installer arguments: $(cat "$RECORD")"
# The installer runs from its descriptor: its folder went once it had started.
[ -z "$(ls -A "$TMP")" ] || fail "the extraction folder stayed: $(ls -R "$TMP")"
requests=$(curl -fs --cacert "$VORLA_TEST_CA" "https://127.0.0.1:$PORT/__requests")
[ "$(echo "$requests" | grep -o '"path":"/latest.json"' | wc -l)" = 3 ] &&
  [ "$(echo "$requests" | grep -o '"path":"/vorla-0.2.0.zip"' | wc -l)" = 2 ] &&
  [ "$(echo "$requests" | grep -o '"path":"/vorla-0.1.0.zip"' | wc -l)" = 1 ] ||
  fail "release server requests: $requests"
echo PASS
