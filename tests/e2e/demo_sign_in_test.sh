#!/usr/bin/env bash
# The demo web application's side of the desktop sign-in, spoken to as a browser and as the shell
# would: any name signs in, /desktop-auth issues a one-time code for the verifier and sends the
# browser to the callback link, and the session address accepts the right pair once.
source "$(dirname "$0")/lib.sh"

start_demo
JAR="$WORK/browser.jar" DESKTOP="$WORK/desktop.jar"
touch "$DESKTOP"
VERIFIER=$(printf 'ab%.0s' $(seq 32))

# Signed out, /desktop-auth first sends the browser to the sign-in page with its own address.
location=$(curl -fs -o /dev/null -w '%{redirect_url}' "$DEMO_URL/desktop-auth?c=$VERIFIER")
[ "$location" = "$DEMO_URL/login?callbackUrl=%2Fdesktop-auth%3Fc%3D$VERIFIER" ] || fail "signed-out redirect: $location"
grep -q 'name="callbackUrl" value="/desktop-auth?c='"$VERIFIER"'"' <<< "$(curl -fs "$location")" || fail "the form keeps the return path"

# Sign in; the browser is sent back along the return path, but never to another site.
location=$(curl -fs -c "$JAR" -o /dev/null -w '%{redirect_url}' --data-urlencode 'name=Ada <Tester>' \
  --data-urlencode "callbackUrl=/desktop-auth?c=$VERIFIER" "$DEMO_URL/login")
[ "$location" = "$DEMO_URL/desktop-auth?c=$VERIFIER" ] || fail "after sign-in: $location"
elsewhere=$(curl -fs -o /dev/null -w '%{redirect_url}' -d 'name=x' -d 'callbackUrl=//evil.example/' "$DEMO_URL/login")
[ "$elsewhere" = "$DEMO_URL/" ] || fail "redirected off the site: $elsewhere"

issue_code() {
  local link
  # The Location header as sent (curl's own reading would add a "/" after the host).
  link=$(curl -fs -b "$JAR" -D - -o /dev/null "$DEMO_URL/desktop-auth?c=$1" | tr -d '\r' | sed -n 's/^Location: //Ip')
  [[ "$link" == vorla://auth\?code=* ]] || fail "callback link: $link"
  echo "${link#vorla://auth?code=}"  # already encoded for a query
}
session() {  # code (encoded), verifier -> status
  curl -s -b "$DESKTOP" -c "$DESKTOP" -o /dev/null -w '%{http_code}' "$DEMO_URL/api/desktop-auth/session?code=$1&verifier=$2"
}

code=$(issue_code "$VERIFIER")
[ "$(session "$code" "$(printf 'cd%.0s' $(seq 32))")" = 403 ] || fail "a wrong verifier was accepted"
[ "$(session "$code" "$VERIFIER")" = 403 ] || fail "a code survived a failed attempt"

code=$(issue_code "$VERIFIER")
[ "$(session "$code" "$VERIFIER")" = 303 ] || fail "the right pair was refused"
[ "$(session "$code" "$VERIFIER")" = 403 ] || fail "a code was accepted twice"
grep -q 'Signed in as Ada &lt;Tester&gt;' <<< "$(curl -fs -b "$DESKTOP" "$DEMO_URL/desktop")" || fail "the desktop page does not show the account"
grep -q 'Not signed in' <<< "$(curl -fs "$DEMO_URL/desktop")" || fail "without the cookie the page is signed out"
echo "PASS"
