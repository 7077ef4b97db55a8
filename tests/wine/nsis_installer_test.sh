#!/usr/bin/env bash
# The NSIS installer under Wine, in a Wine prefix of the test's own:
#  - "/S" installs the program (carrying "NSS") into the user's LocalAppData\Programs\Vorla, with
#    a Start-menu shortcut given the AppUserModelID and the HKCU Uninstall entry;
#  - the uninstaller removes the files, the shortcut and the entry;
#  - "/S /R /UPDATE /ARGS ..." over a running copy (a stand-in holding the program's mutex and
#    windows) asks it to close, replaces nothing while it runs, then puts every new file in place
#    and starts the new program with the launch arguments exactly as given;
#  - before that, an installer whose running copy does not end in time (one built with a short
#    CLOSE_TIMEOUT) fails with status 2 and replaces nothing;
#  - after that, "/S /UPDATE /D=C:\evil" still installs into the installed folder;
#  - and before that, "/S /UPDATE" while one installed file cannot be renamed (another process holds
#    it open without sharing deletion) fails with a failure exit status and leaves the old release
#    as it was: its files, its Uninstall entry, and no staging or set-aside folder.
# Wine's shell links keep no property store (its IPropertyStore::SetValue and Commit are stubs),
# so the AppUserModelID is seen only as the calls that set it, in Wine's trace.
set -euo pipefail
MAKENSIS=$1 NSI=$2 IDENTITY=$3 FILES=$4 INSTALLER=$5 STAND_IN=$6
source "$(dirname "$0")/installer_prefix.sh"
register_webview2_runtime
win() { wine "$@" < /dev/null; }

KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.vorla.desktop'
value() { wine reg query "$KEY" /v "$1" 2> /dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z]* *//p"; }

# --- /S -------------------------------------------------------------------------------------
WINEDEBUG=fixme+shell win "$INSTALLER" /S 2> "$WORK/install.trace" || fail "/S: exit status $?"
[ "$(cd "$DIR" && ls -A | sort | tr '\n' ' ')" = "WebView2Loader.dll uninstall.exe vorla-desktop.exe " ] ||
  fail "/S: installed files: $(ls -A "$DIR")"
as_packaged "$FILES/vorla-desktop.exe" "$DIR/vorla-desktop.exe" "$WORK/built.exe"
cmp -s "$DIR/vorla-desktop.exe" "$WORK/built.exe" || fail "/S: the installed program differs from the build's"
[ "$(grep -ao 'VORLA_BUNDLE_KIND_MARKER[A-Z]\{3\}' "$DIR/vorla-desktop.exe")" = VORLA_BUNDLE_KIND_MARKERNSS ] ||
  fail "/S: the installed program's marker"
[ -f "$LINK" ] || fail "/S: no shortcut at $LINK"
grep -q 'propertystore_SetValue' "$WORK/install.trace" && grep -q 'propertystore_Commit' "$WORK/install.trace" ||
  fail "/S: the shortcut's AppUserModelID was not set: $(grep -i propertystore "$WORK/install.trace")"
install_dir_win=$(winepath -w "$DIR")
for check in "DisplayName=Vorla" "DisplayVersion=0.1.2" "Publisher=Vorla" \
  "DisplayIcon=\"$install_dir_win\\vorla-desktop.exe\",0" "UninstallString=\"$install_dir_win\\uninstall.exe\""; do
  [ "$(value "${check%%=*}")" = "${check#*=}" ] || fail "/S: Uninstall entry ${check%%=*} is '$(value "${check%%=*}")'"
done
[ "$(($(value EstimatedSize)))" -ge 1000 ] || fail "/S: EstimatedSize $(value EstimatedSize)"

# --- the uninstaller (it runs from a copy of itself, so its end is seen by what it removed) ----
win "$DIR/uninstall.exe" /S || fail "uninstall: exit status $?"
wait_for "[ ! -e '$DIR' ] && [ ! -e '$LINK' ]" 60 || fail "uninstall left: $(ls -A "$DIR" 2>&1) $(ls "$LINK" 2>&1)"
wait_for "! wine reg query '$KEY' > /dev/null 2>&1" 30 || fail "uninstall left the Uninstall entry"

# --- /UPDATE over a running copy ---------------------------------------------------------------
# The new release: the stand-in as its program, so that the restart can be seen; each file
# differs from the old release's.
mkdir "$WORK/new"
cat "$STAND_IN" > "$WORK/new/vorla-desktop.exe"
printf 'release 0.2.0' >> "$WORK/new/vorla-desktop.exe"
cat "$FILES/WebView2Loader.dll" > "$WORK/new/WebView2Loader.dll"
printf 'release 0.2.0' >> "$WORK/new/WebView2Loader.dll"
"$MAKENSIS" -V1 -DIDENTITY="$IDENTITY" -DVERSION=0.2.0 -DFILES="$WORK/new" -DOUTFILE="$WORK/new-setup.exe" "$NSI" ||
  fail "makensis of the new release"

win "$INSTALLER" /S || fail "reinstall: exit status $?"
cp "$STAND_IN" "$DIR/vorla-desktop.exe"
cp "$DIR/vorla-desktop.exe" "$WORK/old.exe"
cp "$DIR/WebView2Loader.dll" "$WORK/old.dll"
cp "$DIR/uninstall.exe" "$WORK/old-uninstall.exe"

# --- /UPDATE that cannot replace a file: the old release stays -----------------------------------
# Each file in turn, so that none, one or two files already set aside have to come back.
for held in vorla-desktop.exe WebView2Loader.dll uninstall.exe; do
  rm -f "$WORK/hold-record"
  VORLA_TEST_RECORD=$(winepath -w "$WORK/hold-record") wine "$STAND_IN" --hold "$(winepath -w "$DIR/$held")" \
    < /dev/null > /dev/null 2>&1 &
  holder=$!
  wait_for "grep -q '^holding' '$WORK/hold-record' 2>/dev/null" 60 || fail "$held could not be held open"
  status=0
  win "$WORK/new-setup.exe" /S /UPDATE || status=$?
  [ "$status" != 0 ] || fail "/UPDATE with $held held: the failed update reported success (files: $(cd "$DIR" && ls -A | tr "\n" " "), DisplayVersion $(value DisplayVersion))"
  cmp -s "$DIR/vorla-desktop.exe" "$WORK/old.exe" && cmp -s "$DIR/WebView2Loader.dll" "$WORK/old.dll" &&
    cmp -s "$DIR/uninstall.exe" "$WORK/old-uninstall.exe" ||
    fail "/UPDATE with $held held: not every file is the old release's: $(cd "$DIR" && ls -lA)"
  [ "$(cd "$DIR" && ls -A | sort | tr '\n' ' ')" = "WebView2Loader.dll uninstall.exe vorla-desktop.exe " ] ||
    fail "/UPDATE with $held held: files left over: $(cd "$DIR" && ls -RA)"
  [ "$(value DisplayVersion)" = 0.1.2 ] || fail "/UPDATE with $held held: DisplayVersion $(value DisplayVersion)"
  win "$STAND_IN" --release || fail "could not release $held"
  wait "$holder" || fail "the process holding $held: exit status $?"
done
export VORLA_TEST_RECORD
VORLA_TEST_RECORD=$(winepath -w "$WORK/record")
wine "$DIR/vorla-desktop.exe" < /dev/null > /dev/null 2>&1 &
wait_for "grep -q '^ready' '$WORK/record' 2>/dev/null" 60 || fail "the running copy did not start"

# --- /UPDATE over a copy that does not end in time: nothing replaced ----------------------------
"$MAKENSIS" -V1 -DIDENTITY="$IDENTITY" -DVERSION=0.2.0 -DFILES="$WORK/new" -DOUTFILE="$WORK/impatient-setup.exe" \
  -DCLOSE_TIMEOUT=2000 "$NSI" || fail "makensis of the impatient installer"
status=0
win "$WORK/impatient-setup.exe" /S /UPDATE || status=$?
[ "$status" = 2 ] || fail "/UPDATE over a copy still running: exit status $status"
grep -q '^asked to close' "$WORK/record" || fail "/UPDATE over a copy still running: it was not asked to close"
cmp -s "$DIR/vorla-desktop.exe" "$WORK/old.exe" && cmp -s "$DIR/WebView2Loader.dll" "$WORK/old.dll" &&
  [ "$(value DisplayVersion)" = 0.1.2 ] || fail "/UPDATE over a copy still running: the old release was changed"
sed -i '/^asked to close/d' "$WORK/record"

# Through a batch file, which hands the parameter text on as it stands, as ShellExecuteW does
# (Wine's own command line would quote each argument again).
printf '@"%s" /S /R /UPDATE /ARGS "a/b" --name=x "say \\"hi\\""\r\n@exit /b %%errorlevel%%\r\n' \
  "$(winepath -w "$WORK/new-setup.exe")" > "$WORK/update.bat"
wine cmd /c "$(winepath -w "$WORK/update.bat")" < /dev/null > /dev/null 2>&1 &
installer=$!
wait_for "grep -q '^asked to close' '$WORK/record'" 60 || fail "/UPDATE: the running copy was not asked to close"
kill -0 "$installer" 2>/dev/null || fail "/UPDATE: the installer ended while the old copy still ran"
cmp -s "$DIR/vorla-desktop.exe" "$WORK/old.exe" && cmp -s "$DIR/WebView2Loader.dll" "$WORK/old.dll" ||
  fail "/UPDATE: files were replaced while the old copy ran"
win "$STAND_IN" --end || fail "could not end the old copy"
status=0
wait "$installer" || status=$?
[ "$status" = 0 ] || fail "/UPDATE: exit status $status"
cmp -s "$DIR/vorla-desktop.exe" "$WORK/new/vorla-desktop.exe" && cmp -s "$DIR/WebView2Loader.dll" "$WORK/new/WebView2Loader.dll" ||
  fail "/UPDATE: not every file is the new release's"
[ "$(cd "$DIR" && ls -A | sort | tr '\n' ' ')" = "WebView2Loader.dll uninstall.exe vorla-desktop.exe " ] ||
  fail "/UPDATE: files left over: $(ls -A "$DIR")"
[ "$(value DisplayVersion)" = 0.2.0 ] || fail "/UPDATE: DisplayVersion $(value DisplayVersion)"
wait_for "[ \$(grep -c '^ready' '$WORK/record') = 2 ]" 60 || fail "/R: the new program was not started: $(cat "$WORK/record")"
restart=$(grep '^ready' "$WORK/record" | tail -n1)
expected="ready \"$install_dir_win\\vorla-desktop.exe\" \"a/b\" --name=x \"say \\\"hi\\\"\""
[ "$restart" = "$expected" ] || fail "/R: started as: $restart (expected $expected)"
win "$STAND_IN" --end || true

# --- /UPDATE with a folder of its own: installed where the program is, never there ----------------
status=0
win "$WORK/new-setup.exe" /S /UPDATE '/D=C:\evil' || status=$?
[ "$status" = 0 ] || fail "/UPDATE /D=: exit status $status"
[ ! -e "$WINEPREFIX/drive_c/evil" ] || fail "/UPDATE /D=: installed into C:\evil: $(ls -A "$WINEPREFIX/drive_c/evil")"
[ "$(value InstallLocation)" = "$install_dir_win" ] || fail "/UPDATE /D=: InstallLocation $(value InstallLocation)"
cmp -s "$DIR/vorla-desktop.exe" "$WORK/new/vorla-desktop.exe" || fail "/UPDATE /D=: the installed program"
echo PASS
