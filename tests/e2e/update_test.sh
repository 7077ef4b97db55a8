# The update service end to end over HTTPS (run under tests/support/with_test_ca.sh): a release
# 0.2.0 in a ZIP signed by minisign is found, downloaded, verified and its installer (a script that
# records its arguments) started, and the process ends with 0; a bad signature and a server that
# is down each give their one line and no installer.
source "$(dirname "$0")/lib.sh"
unset https_proxy
command -v minisign zip >/dev/null || fail "minisign and zip are needed"
KEY="$(dirname "$0")/../keys/TEST-ONLY-update-signing.key"
PUB="$(dirname "$0")/../../config/keys/update.pub"
ROOT="$WORK/root" TMP="$WORK/tmp" RECORD="$WORK/installer-args"
mkdir -p "$ROOT" "$TMP" "$WORK/pkg"

"$BUILD/vorla-release-server" --cert "$VORLA_TEST_TLS_CERT" --key "$VORLA_TEST_TLS_KEY" --root "$ROOT" \
  > "$WORK/server.log" 2>&1 &
PIDS+=($!)
wait_for "grep -q listening '$WORK/server.log'" 10 || fail "release server did not start"
SERVER=$(sed -n 's/^listening on //p' "$WORK/server.log")

printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\n' "$RECORD" > "$WORK/pkg/setup.exe"
echo "Release notes" > "$WORK/pkg/notes.txt"
(cd "$WORK/pkg" && zip -q "$ROOT/vorla-0.2.0.zip" notes.txt setup.exe)
minisign -S -s "$KEY" -m "$ROOT/vorla-0.2.0.zip" -x "$WORK/good.sig" >/dev/null
echo other > "$WORK/other" && minisign -S -s "$KEY" -m "$WORK/other" -x "$WORK/bad.sig" >/dev/null

manifest() {
  printf '{"version":"v0.2.0","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64":{"url":"%s","signature":"%s"}}}' \
    "$SERVER/vorla-0.2.0.zip" "$(base64 -w0 < "$1")" > "$ROOT/latest.json"
}
cycle() {
  VORLA_TEST_ENDPOINT="$1" VORLA_TEST_PUBKEY_FILE="$PUB" TMPDIR="$TMP" \
    "$BUILD/tests/vorla-update-cycle" "a/b" "--name=x y" 2> "$WORK/stderr"
}

# A bad signature: one line, no installer, nothing written, the cycle comes back.
manifest "$WORK/bad.sig"
status=0; cycle "$SERVER/latest.json" || status=$?
[ "$status" = 3 ] || fail "bad signature: exit $status"
[ "$(cat "$WORK/stderr")" = "updater: failed to install 0.2.0: The signature verification failed" ] ||
  fail "bad signature: $(cat "$WORK/stderr")"
[ -z "$(ls -A "$TMP")" ] || fail "bad signature: files were written: $(ls "$TMP")"

# The server down: one "check failed" line.
status=0; cycle "https://127.0.0.1:9/latest.json" || status=$?
[ "$status" = 3 ] || fail "server down: exit $status"
[ "$(wc -l < "$WORK/stderr")" = 1 ] && grep -q '^updater: check failed: ' "$WORK/stderr" ||
  fail "server down: $(cat "$WORK/stderr")"

# The release: installed, and the process ends with 0.
manifest "$WORK/good.sig"
status=0; cycle "$SERVER/latest.json" || status=$?
[ "$status" = 0 ] || fail "update: exit $status: $(cat "$WORK/stderr")"
[ ! -s "$WORK/stderr" ] || fail "update: $(cat "$WORK/stderr")"
wait_for "[ -s '$RECORD' ]" 10 || fail "the installer did not run"
expected=$(printf '%s\n' /P /R /UPDATE /ARGS "a/b" "--name=x y")
[ "$(cat "$RECORD")" = "$expected" ] || fail "installer arguments: $(cat "$RECORD")"
ls "$TMP"/Vorla-0.2.0-updater-??????/setup.exe >/dev/null || fail "no extraction folder: $(ls -R "$TMP")"
echo PASS
