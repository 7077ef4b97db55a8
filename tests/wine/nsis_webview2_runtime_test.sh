#!/usr/bin/env bash
# The NSIS installer and the WebView2 runtime, in a Wine prefix of the test's own. An installer made
# here embeds a stand-in for Microsoft's Evergreen Bootstrapper (it records its arguments and
# registers the runtime per user, or ends with a given status having registered nothing):
#  - a runtime registered per machine in either registry view or per user: the bootstrapper is not
#    run, the program is installed;
#  - no registration, an empty "pv" or "0.0.0.0" (with "/UPDATE" too): the bootstrapper runs once
#    with "/silent /install", then the program is installed;
#  - a bootstrapper that fails, or that ends well but leaves no runtime: nothing is installed, exit
#    status 2, and the message (passive mode shows it);
#  - the product's installer, built without a bootstrapper, with no runtime: nothing installed,
#    exit status 2, and the message that says where to get the runtime.
set -euo pipefail
MAKENSIS=$1 NSI=$2 IDENTITY=$3 FILES=$4 INSTALLER=$5 BOOTSTRAPPER=$6 READER=$7
source "$(dirname "$0")/installer_prefix.sh"
win() { wine "$@" < /dev/null; }

"$MAKENSIS" -V1 -DIDENTITY="$IDENTITY" -DVERSION=0.1.2 -DFILES="$FILES" -DOUTFILE="$WORK/bootstrapping-setup.exe" \
  -DWEBVIEW2_BOOTSTRAPPER="$BOOTSTRAPPER" "$NSI" || fail "makensis of the installer with the bootstrapper"

export VORLA_TEST_RECORD
VORLA_TEST_RECORD=$(winepath -w "$WORK/record")
UNINSTALL_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.vorla.desktop'
MACHINE_32="HKLM\\SOFTWARE\\WOW6432Node\\$WEBVIEW2_CLIENT_KEY"
MACHINE_64="HKLM\\SOFTWARE\\$WEBVIEW2_CLIENT_KEY"
USER="HKCU\\Software\\$WEBVIEW2_CLIENT_KEY"
# Every key named with /reg:64: the installer is 64-bit, and WOW6432Node is the 32-bit view as it
# sees it.
set_pv() {
  wine reg add "$1" /v pv /d "$2" /f /reg:64 > "$WORK/reg.log" 2>&1 ||
    fail "cannot write $1 (reg: exit status $?): $(tr -d '\r' < "$WORK/reg.log")"
}
user_pv() { wine reg query "$USER" /v pv 2> /dev/null | tr -d '\r' | sed -n 's/^ *pv *REG_SZ *//p'; }
# A prefix without the program and without the runtime.
reset() {
  rm -rf "$DIR" "$LINK" "$WORK/record"
  wine reg delete "$UNINSTALL_KEY" /f > /dev/null 2>&1 || true
  for key in "$MACHINE_32" "$MACHINE_64" "$USER"; do wine reg delete "$key" /f /reg:64 > /dev/null 2>&1 || true; done
}
installed() {
  [ "$(cd "$DIR" 2> /dev/null && ls -A | sort | tr '\n' ' ')" = "WebView2Loader.dll uninstall.exe vorla-desktop.exe " ] &&
    wine reg query "$UNINSTALL_KEY" /v DisplayVersion > /dev/null 2>&1
}
nothing_installed() {
  [ ! -e "$DIR" ] && [ ! -e "$LINK" ] && ! wine reg query "$UNINSTALL_KEY" > /dev/null 2>&1
}
bootstrapper_runs() { cat "$WORK/record" 2> /dev/null || true; }

# --- a runtime is registered: the bootstrapper is not run ---------------------------------------
for key in "$MACHINE_32" "$MACHINE_64" "$USER"; do
  reset
  set_pv "$key" 120.0.2210.91
  win "$WORK/bootstrapping-setup.exe" /S || fail "runtime in $key: exit status $?"
  [ -z "$(bootstrapper_runs)" ] || fail "runtime in $key: the bootstrapper ran: $(bootstrapper_runs)"
  installed || fail "runtime in $key: not installed: $(ls -A "$DIR" 2>&1)"
done

# --- no runtime: the bootstrapper runs once with Microsoft's switches, then the program goes in ----
# Each case: the registration written before (KEY=VALUE, or none) and the installer's switches.
for case in "none /S" "$USER= /S" "$MACHINE_64=0.0.0.0 /S" "$MACHINE_32=0.0.0.0 /S /UPDATE"; do
  registration=${case% /S*} switches=/S${case#* /S}
  reset
  [ "$registration" = none ] || set_pv "${registration%%=*}" "${registration#*=}"
  # shellcheck disable=SC2086
  win "$WORK/bootstrapping-setup.exe" $switches || fail "$case: exit status $?"
  [ "$(bootstrapper_runs)" = "bootstrapper /silent /install" ] ||
    fail "$case: the bootstrapper's runs: '$(bootstrapper_runs)'"
  [ "$(user_pv)" = 131.0.2903.70 ] || fail "$case: the bootstrapper registered no runtime"
  installed || fail "$case: not installed after the runtime: $(ls -A "$DIR" 2>&1)"
done

# --- the runtime cannot be installed: nothing is -------------------------------------------------
# The bootstrapper's status 0x80070643 (an install failure), or 0 with no runtime registered.
for status in 0x80070643 0; do
  reset
  code=0
  VORLA_TEST_BOOTSTRAPPER_STATUS=$status win "$WORK/bootstrapping-setup.exe" /S || code=$?
  [ "$code" = 2 ] || fail "bootstrapper status $status: exit status $code"
  [ "$(bootstrapper_runs)" = "bootstrapper /silent /install" ] ||
    fail "bootstrapper status $status: its runs: '$(bootstrapper_runs)'"
  nothing_installed || fail "bootstrapper status $status: installed anyway: $(ls -A "$DIR" 2>&1)"
done

# The message, as a user of the passive installer sees it.
message() {
  local installer=$1
  shift
  "$@" wine "$installer" /P < /dev/null > /dev/null 2>&1 &
  answer_message_box $! || fail "$installer /P: no message box"
  [ "$box_status" = 2 ] || fail "$installer /P: exit status $box_status"
  nothing_installed || fail "$installer /P: installed anyway"
  cat "$WORK/message"
}
reset
expected="The Microsoft Edge WebView2 Runtime, which Vorla needs, could not be installed (Microsoft's installer: status 0x80070643).

Install it from https://developer.microsoft.com/microsoft-edge/webview2/ and run this installer again. Nothing has been installed."
[ "$(message "$WORK/bootstrapping-setup.exe" env VORLA_TEST_BOOTSTRAPPER_STATUS=0x80070643)" = "$expected" ] ||
  fail "the failed bootstrapper's message: $(cat "$WORK/message")"

# --- the product's installer, without a bootstrapper ----------------------------------------------
reset
code=0
win "$INSTALLER" /S || code=$?
[ "$code" = 2 ] || fail "without a bootstrapper: exit status $code"
nothing_installed || fail "without a bootstrapper: installed anyway"
expected="Vorla needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.

Install it with the Evergreen Bootstrapper from https://developer.microsoft.com/microsoft-edge/webview2/ and run this installer again. Nothing has been installed."
[ "$(message "$INSTALLER" env)" = "$expected" ] || fail "the message without a bootstrapper: $(cat "$WORK/message")"
[ -z "$(bootstrapper_runs)" ] || fail "a bootstrapper ran: $(bootstrapper_runs)"
echo PASS
