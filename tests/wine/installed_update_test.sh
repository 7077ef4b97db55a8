#!/usr/bin/env bash
# installed_update_test.sh KIND OLD_PACKAGE NEW_NSIS NEW_MSI NEW_PROGRAM SERVER DRIVER DRIVE BUNDLE_KIND_TOOL
#
# A real update under Wine, KIND nsis or msi, in a Wine prefix of the test's own. Release 0.1.2 of
# the program (built with the test endpoint and key) is installed by its own package; the demo
# release server offers 0.2.0 (NEW_NSIS and NEW_MSI, signed and listed in latest.json by the release
# tooling); the installed program, on the scripted WebView2 runtime, is started with launch
# arguments. It must find the release, verify it, hand it to the installer with the update switches
# and end; afterwards the installed program is 0.2.0 and runs again with the same arguments, checks
# again and finds nothing newer. The runtime's ledger of each run is clean. Two launch arguments
# hold a double quote, which would set the installer's switches (/D=, /S): the update leaves each
# out with one line, and installs into the usual folder in passive mode.
# Release 0.2.0 is signed with Authenticode as scripts/release signs one (the program before it is
# packed, the NSIS installer and its uninstaller, the MSI), and minisign signs the signed files:
# every one of them verifies with the test CA (VORLA_TEST_CODESIGN_CA), before and after the update
# installed them; unsigned 0.1.2 does not.
#
# Run by tests/support/with_test_ca.sh (VORLA_TEST_CA_IN_BUNDLE=0: Wine trusts the CA through its
# own store) and private_loopback.sh (the endpoint's port is fixed). NEW_PROGRAM is release 0.2.0
# as built (carrying "NSS"); DRIVER is wine_update_driver.exe, DRIVE webview2_drive.exe. VORLA_STRIP
# names the strip tool the packages are made with.
set -euo pipefail
KIND=$1 OLD=$2 NEW_NSIS=$3 NEW_MSI=$4 NEW_PROGRAM=$5 SERVER=$6 DRIVER=$7 DRIVE=$8 TOOL=$9
PORT=${VORLA_WINE_RELEASE_PORT:?} SOURCE=${VORLA_SOURCE_DIR:?} CODESIGN_CA=${VORLA_TEST_CODESIGN_CA:?}
unset https_proxy http_proxy all_proxy HTTPS_PROXY HTTP_PROXY ALL_PROXY
source "$(dirname "$0")/installer_prefix.sh"
register_webview2_runtime
server_pid=
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true; cleanup' EXIT
win() { wine "$@" < /dev/null; }
winpath() { winepath -w "$1"; }
# Runs a command line as it stands (a batch file hands it on unquoted, as ShellExecuteW does).
run_line() {
  printf '@%s\r\n@exit /b %%errorlevel%%\r\n' "$1" > "$WORK/run.bat"
  wine cmd /c "$(winpath "$WORK/run.bat")" < /dev/null > /dev/null 2>&1
}
marker() { grep -ao 'VORLA_BUNDLE_KIND_MARKER[A-Z]\{3\}' "$1" | sed 's/VORLA_BUNDLE_KIND_MARKER//'; }
version_of() { win "$DRIVER" version "$(winpath "$1")" | tr -d '\r'; }
authenticode_verify() { osslsigncode verify -CAfile "$CODESIGN_CA" -in "$1" > "$WORK/verify.log" 2>&1; }
signed() { authenticode_verify "$1" || fail "$2 does not verify with the test CA: $(cat "$WORK/verify.log")"; }
# DisplayVersion of every Uninstall entry named Vorla (either package kind, either hive).
display_versions() {
  for hive in HKCU HKLM; do
    wine reg query "$hive\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s 2> /dev/null | tr -d '\r' |
      awk '/^HKEY/ { name = ""; version = "" } $1 == "DisplayName" { name = $3 } $1 == "DisplayVersion" { version = $3 }
           name == "Vorla" && version != "" { print version; name = "" }'
  done | sort | tr '\n' ' '
}
requests() { curl -fsS --cacert "$VORLA_TEST_CA" "https://localhost:$PORT/__requests"; }
count_requests() { requests | grep -o "\"path\": *\"/$1\"" | wc -l; }
report_of() { cat "$1" 2> /dev/null || echo "(no report)"; }
# The program's and the runtime's side of a failure.
state() {
  printf '\n--- first run stderr:\n%s\n--- reports:\n%s\n%s\n--- requests: %s\n--- server:\n%s\n--- installed: %s (%s)\n' \
    "$(cat "$WORK/run1.err" 2> /dev/null)" "$(report_of "$WORK/report1.json")" "$(report_of "$WORK/report.json")" \
    "$(requests 2>&1)" "$(cat "$WORK/server.log")" "$(ls -A "$DIR" 2>&1 | tr '\n' ' ')" "$(display_versions)"
}

# --- the release: 0.2.0, signed and listed by the release tooling ------------------------------
signed "$NEW_NSIS" "the NSIS installer of 0.2.0"
signed "$NEW_MSI" "the MSI of 0.2.0"
"$SOURCE/packaging/sign-release" --key "$SOURCE/tests/keys/TEST-ONLY-e2e-update.key" --version 0.2.0 \
  --base-url "https://localhost:$PORT" --out "$WORK/release" nsis="$NEW_NSIS" msi="$NEW_MSI" > "$WORK/sign.log" 2>&1 ||
  fail "sign-release: $(cat "$WORK/sign.log")"
"$SERVER" --cert "$VORLA_TEST_TLS_CERT" --key "$VORLA_TEST_TLS_KEY" --root "$WORK/release" --port "$PORT" \
  > "$WORK/server.log" 2>&1 &
server_pid=$!
wait_for "grep -q listening '$WORK/server.log'" 10 || fail "release server: $(cat "$WORK/server.log")"
win "$DRIVER" trust-ca "$(winpath "$VORLA_TEST_CA")" || fail "the test CA could not be trusted"

# --- release 0.1.2, installed by its own package ------------------------------------------------
if [ "$KIND" = nsis ]; then
  win "$OLD" /S || fail "installing 0.1.2: exit status $?"
  expected_marker=NSS new="$NEW_NSIS" args=("a/b" "--name=x y")
else
  run_line "msiexec /i \"$(winpath "$OLD")\" /quiet" || fail "installing 0.1.2: exit status $?"
  # Wine's msiexec drops the doubled quotes of a property value (LAUNCHAPPARGS="--name=""x y"""
  # reaches the package as --name=x y), which Windows keeps: an argument without a blank here.
  expected_marker=MSI new="$NEW_MSI" args=("a/b")
fi
args+=('vorla://auth?code=x" /D=C:\evil' 'x" /S y')
[ "$(display_versions)" = "0.1.2 " ] || fail "installed 0.1.2: Uninstall entries $(display_versions)"
[ "$(version_of "$DIR/vorla-desktop.exe")" = 0.1.2 ] && [ "$(marker "$DIR/vorla-desktop.exe")" = $expected_marker ] ||
  fail "installed 0.1.2: the program is $(version_of "$DIR/vorla-desktop.exe") $(marker "$DIR/vorla-desktop.exe")"
! authenticode_verify "$DIR/vorla-desktop.exe" || fail "installed 0.1.2: the unsigned program verifies"

# --- the first run: finds 0.2.0, verifies it, starts its installer and ends -----------------------
export VORLA_WEBVIEW2_PIPE="vorla-update-$KIND-$$" VORLA_DESKTOP_URL=http://localhost:3000/
VORLA_WEBVIEW2_REPORT=$(winpath "$WORK/report.json")
export VORLA_WEBVIEW2_REPORT
# Wine traces the program's ShellExecuteW calls into its stderr.
WINEDEBUG=-all,trace+exec wine "$DIR/vorla-desktop.exe" "${args[@]}" < /dev/null > /dev/null 2> "$WORK/run1.err" &
run1=$!
failed_cycle() { grep -q -e '^updater: unavailable: ' -e '^updater: check failed: ' -e '^updater: failed to install ' "$WORK/run1.err"; }
wait_for "[ -f '$WORK/report.json' ] || failed_cycle || ! kill -0 $run1 2> /dev/null" 180 ||
  fail "the first run neither updated nor failed$(state)"
# A failed cycle leaves the program running for six hours: the test ends here instead.
! failed_cycle || fail "the first run's update failed$(state)"
left_out=" holds a double quote, which the installer's command line cannot carry; it is left out of the restart"
[ "$(grep -a '^updater: launch argument' "$WORK/run1.err" | tr -d '\r')" = "updater: launch argument $((${#args[@]} - 1))$left_out
updater: launch argument ${#args[@]}$left_out" ] || fail "the lines for the arguments left out$(state)"
status=0
wait "$run1" || status=$?
[ "$status" = 0 ] || fail "the first run ended with status $status$(state)"
mv "$WORK/report.json" "$WORK/report1.json"
# The update let go of the web view before it ended the process: the first run's ledger is clean too.
grep -q '"clean": true' "$WORK/report1.json" || fail "the first run's ledger$(state)"
[ "$(count_requests "$(basename "$new")")" = 1 ] || fail "the package was not downloaded once$(state)"
# The installer the program started stays in its temporary folder.
temp=$(winepath -u "$(wine cmd /c echo %TEMP% | tr -d '\r')")
kept=("$temp"/Vorla-0.2.0-updater-*/Vorla-0.2.0-installer.*)
[ ${#kept[@]} = 1 ] && cmp -s "${kept[0]}" "$new" || fail "the installer's file: ${kept[*]}"

# What the program handed to the shell, from Wine's trace of ShellExecuteW (strings as Wine prints them).
wine_text() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'; }
installer_file=$(winpath "${kept[0]}")
if [ "$KIND" = nsis ]; then
  file=$installer_file parameters='/P /R /UPDATE /ARGS "a/b" "--name=x y"'
else
  file="$(wine cmd /c echo %SYSTEMROOT% | tr -d '\r')\System32\msiexec.exe"
  parameters="/i \"$installer_file\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"a/b\""
fi
call="verb=L\"open\" file=L\"$(wine_text "$file")\" parm=L\"$(wine_text "$parameters")\" dir=(null) show=0x00000005"
calls=$(grep -a 'trace:exec:SHELL_execute mask=' "$WORK/run1.err" || true)
[ "$(printf '%s\n' "$calls" | wc -l)" = 1 ] && [[ $calls == *"$call"* ]] ||
  fail "the installer was started as: $calls (expected $call)"

# --- the installer: 0.2.0 in place, started again with the launch arguments -----------------------
started=$(win "$DRIVER" program 180 | tr -d '\r') || fail "the program was not started again$(state)"
pid=${started%% *} command_line=${started#* }
[ "$(display_versions)" = "0.2.0 " ] || fail "updated: Uninstall entries $(display_versions)"
installed="$DIR/vorla-desktop.exe"
[ "$(version_of "$installed")" = 0.2.0 ] && [ "$(marker "$installed")" = $expected_marker ] ||
  fail "updated: the program is $(version_of "$installed") $(marker "$installed")"
# Release 0.2.0 as built, stripped and marked as the package kind marks it, then signed: its
# Authenticode digest (of everything but the checksum and the signature) is the installed copy's.
as_packaged "$NEW_PROGRAM" "$installed" "$WORK/expected.exe"
[ $expected_marker = NSS ] || "$TOOL" "$WORK/expected.exe" $expected_marker > /dev/null
signed "$installed" "updated: the program"
authenticode_digest() { rm -f "$2"; osslsigncode extract-data -h sha256 -in "$1" -out "$2" > /dev/null; }
authenticode_digest "$installed" "$WORK/installed.digest" && authenticode_digest "$WORK/expected.exe" "$WORK/expected.digest" &&
  cmp -s "$WORK/installed.digest" "$WORK/expected.digest" || fail "updated: the program is not release 0.2.0 as built"
[ "$KIND" = msi ] || signed "$DIR/uninstall.exe" "updated: the uninstaller"
[ "$(cd "$DIR" && ls -A | grep -v '^uninstall.exe$' | sort | tr '\n' ' ')" = "WebView2Loader.dll vorla-desktop.exe " ] ||
  fail "updated: files $(ls -A "$DIR")"
install_dir=$(winpath "$DIR")
if [ "$KIND" = nsis ]; then
  expected="\"$install_dir\\vorla-desktop.exe\" \"a/b\" \"--name=x y\""
else
  # Wine's custom action starts the program by its path unquoted; Windows quotes it.
  expected="$install_dir\\vorla-desktop.exe a/b"
fi
[ "$command_line" = "$expected" ] || fail "restarted as: $command_line (expected $expected)"

# --- the second run: release 0.2.0 checks, finds nothing newer, and closes cleanly ---------------
win "$DRIVE" "$VORLA_WEBVIEW2_PIPE" '{"op":"wait","views":1,"navigated":{"view":1,"url":"http://localhost:3000/"}}' \
  '{"op":"run_until_idle"}' > "$WORK/drive.log" 2>&1 || fail "the second run's web view: $(cat "$WORK/drive.log")$(state)"
wait_for "[ \"\$(count_requests latest.json)\" = 2 ]" 60 || fail "the second run did not check$(state)"
closed=$(win "$DRIVER" close "$pid" | tr -d '\r') || fail "the second run did not end$(state)"
[ "$closed" = 0 ] || fail "the second run ended with status $closed$(state)"
wait_for "[ -f '$WORK/report.json' ]" 30 || fail "no report of the second run$(state)"
grep -q '"clean": true' "$WORK/report.json" || fail "the second run's ledger$(state)"
[ "$(count_requests "$(basename "$new")")" = 1 ] || fail "release 0.2.0 downloaded itself again$(state)"
echo PASS
