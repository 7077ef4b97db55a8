#!/usr/bin/env bash
# The whole sign-in road with the real program: the page starts a sign-in, the desktop's default
# browser (a stand-in script registered for http and https) signs in at the demo application and
# opens the callback link with the desktop's own opener, which starts our program through the
# desktop entry it registered; that launch hands the link to the running instance, whose main
# window completes the session. A page's forged deep-link event never counts, and the same link
# delivered again changes nothing.
# With "unreachable_session", the web application goes away before the browser comes back: the
# main window's navigation to the session address fails, and the program says so.
source "$(dirname "$0")/lib.sh"
CASE=${1:-complete}

# The system's data folders stay (GTK needs them); the user's own defaults come first.
export HOME="$WORK/home"
unset XDG_CURRENT_DESKTOP
mkdir -p "$HOME" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"

# The stand-in browser: signs in with a fixed name, follows the return path and opens the
# callback link as a browser would hand it to the desktop.
cat > "$WORK/browser.sh" <<'SCRIPT'
#!/usr/bin/env bash
set -euo pipefail
work=$(dirname "$0")
echo "$1" >> "$work/browser-urls"
jar="$work/browser.jar"
base=${1%%/login\?*}
# The unreachable case: the web application is gone by the time the callback link comes back.
if [ -e "$work/demo.pid" ]; then
  kill "$(cat "$work/demo.pid")"
  while curl -s -o /dev/null "$base/"; do sleep 0.1; done
  echo "vorla://auth?code=late" > "$work/callback-link"
  exec gio open "vorla://auth?code=late"
fi
callback=$(node -e 'console.log(new URL(process.argv[1]).searchParams.get("callbackUrl"))' "$1")
curl -fs -c "$jar" -o /dev/null "$1"  # the sign-in page itself
location() { curl -fs -b "$jar" -c "$jar" -D - -o /dev/null "$@" | tr -d '\r' | sed -n 's/^Location: //Ip'; }
next=$(location --data-urlencode 'name=E2E Tester' --data-urlencode "callbackUrl=$callback" "$base/login")
while [[ "$next" == /* || "$next" == http* ]]; do
  [[ "$next" == /* ]] && next="$base$next"
  next=$(location "$next")
done
echo "$next" > "$work/callback-link"
gio open "$next"
SCRIPT
chmod +x "$WORK/browser.sh"
cat > "$XDG_DATA_HOME/applications/test-browser.desktop" <<EOF2
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$WORK/browser.sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
EOF2
cat > "$XDG_CONFIG_HOME/mimeapps.list" <<'EOF2'
[Default Applications]
x-scheme-handler/http=test-browser.desktop;
x-scheme-handler/https=test-browser.desktop;
EOF2

# The local development origin: the only one besides production whose pages may start a sign-in.
start_demo 3000 --sign-in-on-load --forge-deep-link
[ "$CASE" = unreachable_session ] && echo "${PIDS[-1]}" > "$WORK/demo.pid"
VORLA_DESKTOP_URL="http://localhost:3000" "$BUILD/vorla-desktop" 2> "$WORK/shell.err" &
shell=$!
PIDS+=($shell)

# The user's own defaults stay beside ours.
wait_for "grep -q 'x-scheme-handler/vorla=com.vorla.desktop-vorla.desktop;' '$XDG_CONFIG_HOME/mimeapps.list'" 60 ||
  fail "the scheme was not registered: $(cat "$WORK/shell.err")"
grep -q 'x-scheme-handler/https=test-browser.desktop;' "$XDG_CONFIG_HOME/mimeapps.list" || fail "the user's lines were lost"

if [ "$CASE" = unreachable_session ]; then
  line='failed to navigate to desktop-auth session: Could not connect to localhost: Connection refused'
  wait_for "grep -q 'failed to navigate' '$WORK/shell.err'" 90 || fail "no failure was reported: $(cat "$WORK/shell.err")
browser: $(cat "$WORK/browser-urls" 2>/dev/null)"
  [ "$(grep 'failed to navigate' "$WORK/shell.err")" = "$line" ] || fail "unexpected report: $(cat "$WORK/shell.err")"
  [ "$(window_count Vorla)" = 1 ] || fail "expected one window titled Vorla"
  close_windows Vorla
  wait "$shell" || fail "exit status $?: $(cat "$WORK/shell.err")"
  echo "PASS"
  exit 0
fi

signed_in() { curl -fs "$DEMO_URL/__reports" | grep -q '"account":"Signed in as E2E Tester"'; }
wait_for signed_in 90 || fail "the page never showed the signed-in state: $(cat "$WORK/shell.err")
browser: $(cat "$WORK/browser-urls" 2>/dev/null)
link: $(cat "$WORK/callback-link" 2>/dev/null)
reports: $(curl -fs "$DEMO_URL/__reports")"

sessions() {
  curl -fs "$DEMO_URL/__requests" | node -e '
    const requests = JSON.parse(require("fs").readFileSync(0, "utf8"));
    for (const r of requests) if (r.path === "/api/desktop-auth/session") console.log(r.target);'
}
link=$(cat "$WORK/callback-link")
code=${link#vorla://auth?code=}
targets=$(sessions)
[ "$(wc -l <<< "$targets")" = 1 ] || fail "expected one session request: $targets"
verifier=${targets##*verifier=}
[[ "$targets" == "/api/desktop-auth/session?code=$code&verifier=$verifier" && "$verifier" =~ ^[0-9a-f]{64}$ ]] ||
  fail "session request $targets for link $link"
grep -q "callbackUrl=%2Fdesktop-auth%3Fc%3D$verifier$" "$WORK/browser-urls" || fail "the browser saw another verifier"
[ "$(window_count Vorla)" = 1 ] || fail "expected one window titled Vorla"

# The same link once more, handed over by a second launch that ends when the first has taken it.
"$BUILD/vorla-desktop" "$link" || fail "the repeated link's launch ended with status $?"
[ "$(sessions)" = "$targets" ] || fail "the repeated link loaded the session again: $(sessions)"
kill -0 "$shell" || fail "the first instance ended"

close_windows Vorla
wait_for "! kill -0 $shell 2>/dev/null" 20 || fail "the program did not end after its last window closed"
wait "$shell" || fail "exit status $?: $(cat "$WORK/shell.err")"
echo "PASS"
