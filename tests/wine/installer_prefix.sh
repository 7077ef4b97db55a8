# Sourced by the installer tests: a Wine prefix of the test's own with the display-less driver, the
# helpers the tests share, and where a per-user install of the program lands.
# shellcheck shell=bash
WORK=$(mktemp -d)
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# answer_message_box PID: the message box that the background process PID shows, answered with OK as
# its user would ($READER); its text goes to $WORK/message, PID's exit status to $box_status. Fails
# when PID ends without showing one: a process that shows a box ends only once it is answered, so
# no clock decides (the reader's own bound is a backstop).
answer_message_box() {
  local reader
  : > "$WORK/message.raw"
  wine "$READER" 600 < /dev/null > "$WORK/message.raw" 2> /dev/null &
  reader=$!
  box_status=0
  wait "$1" || box_status=$?
  if [ ! -s "$WORK/message.raw" ]; then
    kill "$reader" 2> /dev/null || true
    return 1
  fi
  wait "$reader" || true
  tr -d '\r' < "$WORK/message.raw" > "$WORK/message"
}

# The WebView2 runtime's registration (its EdgeUpdate client key, value "pv"): the installers install
# nothing without it. In a prefix of a test that installs, the scripted WebView2 runtime stands in for it:
# register_webview2_runtime writes it per user.
WEBVIEW2_CLIENT_KEY='Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
register_webview2_runtime() {
  wine reg add "HKCU\\Software\\$WEBVIEW2_CLIENT_KEY" /v pv /d 131.0.2903.70 /f > /dev/null 2>&1 ||
    fail "the WebView2 runtime's registration could not be written"
}

# as_packaged BUILT INSTALLED OUT: the built program as the packages hold it, stripped of its symbol
# table by $VORLA_STRIP, with the time stamp that stripping gave the installed copy's PE header.
as_packaged() {
  local header stamp
  header=$(od -An -tu4 -j60 -N4 "$2" | tr -d ' ')
  stamp=$(od -An -tu4 -j$((header + 8)) -N4 "$2" | tr -d ' ')
  SOURCE_DATE_EPOCH=$stamp "${VORLA_STRIP:?}" --strip-all -o "$3" "$1"
}

wine wineboot --init > "$WORK/wineboot.log" 2>&1 || fail "wineboot: $(cat "$WORK/wineboot.log")"
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11,null /f > /dev/null 2>&1
# Wine's desktop process chose its driver at the prefix's start: the new list takes effect only
# once the server has ended (which also writes the registry to disk).
wineserver -w
# One server for the rest of the test: a client started while the last one's server is still
# shutting down can fail to start (msiexec then ends with a stray status such as 1 or 49, or
# without its message box).
wineserver -p < /dev/null > /dev/null 2>&1
local_app_data=$(winepath -u "$(wine cmd /c echo %LOCALAPPDATA% | tr -d '\r')")
app_data=$(winepath -u "$(wine cmd /c echo %APPDATA% | tr -d '\r')")
DIR="$local_app_data/Programs/Vorla"
LINK="$app_data/Microsoft/Windows/Start Menu/Programs/Vorla.lnk"
