#!/usr/bin/env bash
# The MSI under Wine's msiexec, in a Wine prefix of the test's own: "/i ... /quiet" installs the
# program (the copy carrying "MSI") per user with its Start-menu shortcut; a newer MSI (the
# stand-in as its program) replaces it through the upgrade code and, with AUTOLAUNCHAPP and
# LAUNCHAPPARGS as the update path sends them, starts the new program with those arguments;
# "/x ... /quiet" removes files and shortcut (checked on the first install: after an upgrade, Wine's
# msiexec /x leaves WebView2Loader.dll behind). Before all that, without the WebView2 runtime (no
# "pv" value, or "0.0.0.0"), the package refuses to install (1603) with its launch condition's
# message; a runtime registered per machine in either registry view is found.
# The shortcut's AppUserModelID is a row of the package's MsiShortcutProperty table. Wine (8.0) goes
# as far as installing from a database that holds it (its Windows Installer API reads the row from
# the installed product's cached package); its CreateShortcuts writes the link without reading the
# table, and its shell links keep no property store, so the ID on the link itself shows only on
# Windows.
set -euo pipefail
WIXL=$1 WXS=$2 FILES=$3 ICON=$4 PACKAGE=$5 STAND_IN=$6 READER=$7 IDENTITY_ARGS=$8
source "$(dirname "$0")/installer_prefix.sh"
identifier=$(sed -n 's/.*-D Identifier=\([^ ]*\).*/\1/p' <<< "$IDENTITY_ARGS")
product_name=$(sed -n 's/.*-D ProductName=\([^ ]*\).*/\1/p' <<< "$IDENTITY_ARGS")
# Runs a command line as it stands (a batch file hands it on unquoted, as ShellExecuteW does).
run_line() {
  printf '@%s\r\n@exit /b %%errorlevel%%\r\n' "$1" > "$WORK/run.bat"
  wine cmd /c "$(winepath -w "$WORK/run.bat")" < /dev/null > /dev/null 2>&1
}

# The package: the row names the Start-menu shortcut, and the schema is Windows Installer 5's, the
# first to honour the table.
row=$(printf 'AppUserModelId\tStartMenuShortcut\t%s\t%s' '{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5' "$identifier")
[ "$(msiinfo export "$PACKAGE" MsiShortcutProperty 2>&1 | tr -d '\r' | sed 1,3d)" = "$row" ] ||
  fail "the package's MsiShortcutProperty table: $(msiinfo export "$PACKAGE" MsiShortcutProperty 2>&1)"
msiinfo export "$PACKAGE" Shortcut | tr -d '\r' | sed 1,3d | grep -q $'^StartMenuShortcut\t' ||
  fail "the package has no shortcut StartMenuShortcut"
schema=$(msiinfo suminfo "$PACKAGE" | sed -n 's/^Version: \([0-9]*\).*/\1/p')
[ "${schema:-0}" -ge 500 ] || fail "the package's schema is '$schema', not Windows Installer 5's"

# --- the WebView2 runtime --------------------------------------------------------------------------
# Wine hands on msiexec's exit status modulo 256: 1603 (ERROR_INSTALL_FAILURE) ends as 67.
refused() {
  local status=0
  run_line "msiexec /i \"$(winepath -w "$PACKAGE")\" /quiet" || status=$?
  [ "$status" = 67 ] || fail "without the runtime ($1): exit status $status"
  [ ! -e "$DIR" ] && [ ! -e "$LINK" ] || fail "without the runtime ($1): installed $(ls -A "$DIR" 2>&1)"
}
refused "no registration"
# The message, as basic UI shows it.
run_line "msiexec /i \"$(winepath -w "$PACKAGE")\" /qb /l*v \"$(winepath -w "$WORK/qb.log")\"" &
answer_message_box $! ||
  fail "without the runtime: no message box (status $box_status): $(tr -d '\r\0' < "$WORK/qb.log" | grep -a -i -E 'error|return value 3|failed|condition' | head -20)"
[ "$box_status" = 67 ] || fail "without the runtime, /qb: exit status $box_status"
message=$(cat "$WORK/message")
[ "$message" = "$product_name needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer. Install it with the WebView2 Runtime installer from Microsoft (https://developer.microsoft.com/microsoft-edge/webview2/), then install $product_name again." ] ||
  fail "without the runtime: the message: $message"
wine reg add "HKCU\\Software\\$WEBVIEW2_CLIENT_KEY" /v pv /d 0.0.0.0 /f > /dev/null 2>&1
refused "pv 0.0.0.0"
# Per machine, in the 32-bit and the 64-bit registry view.
for key in "HKLM\\SOFTWARE\\WOW6432Node\\$WEBVIEW2_CLIENT_KEY" "HKLM\\SOFTWARE\\$WEBVIEW2_CLIENT_KEY"; do
  wine reg add "$key" /v pv /d 120.0.2210.91 /f /reg:64 > /dev/null 2>&1
  run_line "msiexec /i \"$(winepath -w "$PACKAGE")\" /quiet" || fail "runtime in $key: exit status $?"
  [ -e "$DIR/vorla-desktop.exe" ] || fail "runtime in $key: not installed"
  run_line "msiexec /x \"$(winepath -w "$PACKAGE")\" /quiet" || fail "runtime in $key: /x: exit status $?"
  wine reg delete "$key" /f /reg:64 > /dev/null 2>&1
done
register_webview2_runtime

run_line "msiexec /i \"$(winepath -w "$PACKAGE")\" /quiet" || fail "/i: exit status $?"
# The installed product's own copy of the package, read through Windows Installer's API.
cat > "$WORK/shortcut_properties.js" << 'EOF'
var installer = new ActiveXObject("WindowsInstaller.Installer");
var products = installer.Products;
for (var i = 0; i < products.Count; i++) {
  var code = products.Item(i);
  if (installer.ProductInfo(code, "ProductName") != WScript.Arguments(0)) continue;
  var view = installer.OpenDatabase(installer.ProductInfo(code, "LocalPackage"), 0).OpenView(
    "SELECT `MsiShortcutProperty`, `Shortcut_`, `PropertyKey`, `PropVariantValue` FROM `MsiShortcutProperty`");
  view.Execute();
  for (var r = view.Fetch(); r != null; r = view.Fetch())
    WScript.Echo(r.StringData(1) + "\t" + r.StringData(2) + "\t" + r.StringData(3) + "\t" + r.StringData(4));
}
EOF
installed_rows=$(wine cscript //nologo "$(winepath -w "$WORK/shortcut_properties.js")" "$product_name" < /dev/null 2>&1 | tr -d '\r')
[ "$installed_rows" = "$row" ] || fail "/i: the installed package's MsiShortcutProperty rows: $installed_rows"
[ "$(cd "$DIR" && ls -A | sort | tr '\n' ' ')" = "WebView2Loader.dll vorla-desktop.exe " ] ||
  fail "/i: installed files: $(ls -A "$DIR" 2>&1)"
[ "$(grep -ao 'VORLA_BUNDLE_KIND_MARKER[A-Z]\{3\}' "$DIR/vorla-desktop.exe")" = VORLA_BUNDLE_KIND_MARKERMSI ] ||
  fail "/i: the installed program's marker"
[ -f "$LINK" ] || fail "/i: no shortcut at $LINK"

run_line "msiexec /x \"$(winepath -w "$PACKAGE")\" /quiet /l*v \"$(winepath -w "$WORK/x.log")\"" ||
  fail "/x: exit status $?: $(tr -d '\r\0' < "$WORK/x.log" | grep -a -i -E 'error|return value 3|failed' | head -20)"
[ ! -e "$DIR/vorla-desktop.exe" ] && [ ! -e "$DIR/WebView2Loader.dll" ] || fail "/x left: $(ls -A "$DIR")"
[ ! -e "$LINK" ] || fail "/x left the shortcut"
run_line "msiexec /i \"$(winepath -w "$PACKAGE")\" /quiet" || fail "second /i: exit status $?"

# The newer release, with the upgrade code and identity of the build's MSI.
mkdir "$WORK/stage"
cp "$STAND_IN" "$WORK/stage/vorla-desktop.exe"
cp "$FILES/WebView2Loader.dll" "$ICON" "$WXS" "$WORK/stage"
# shellcheck disable=SC2086
(cd "$WORK/stage" && "$WIXL" -a x64 $IDENTITY_ARGS -D Version=0.2.0 -o "$WORK/new.msi" product.wxs 2> /dev/null) ||
  fail "wixl of the new release"
export VORLA_TEST_RECORD
VORLA_TEST_RECORD=$(winepath -w "$WORK/record")
# The update path's form: /i, the quoted path, /quiet, /promptrestart, AUTOLAUNCHAPP, LAUNCHAPPARGS.
# Arguments without blanks or quotes: Wine's msiexec drops the doubled quotes of a property value
# (LAUNCHAPPARGS="--name=""x y""" reaches the package as --name=x y), which Windows keeps.
run_line "msiexec /i \"$(winepath -w "$WORK/new.msi")\" /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"a/b --name=x\"" ||
  fail "upgrade: exit status $?"
cmp -s "$DIR/vorla-desktop.exe" "$STAND_IN" || fail "upgrade: the program is not the new release's"
wait_for "grep -q '^ready' '$WORK/record' 2>/dev/null" 60 || fail "AUTOLAUNCHAPP: the program was not started"
install_dir_win=$(winepath -w "$DIR")
# Wine starts the program by its path unquoted; Windows quotes it.
started=$(grep '^ready' "$WORK/record" | sed 's/^ready "\?\([^" ]*vorla-desktop.exe\)"\? /ready \1 /')
[ "$started" = "ready $install_dir_win\\vorla-desktop.exe a/b --name=x" ] ||
  fail "LAUNCHAPPARGS: started as $(grep '^ready' "$WORK/record")"
wine "$STAND_IN" --end < /dev/null || fail "could not end the started program"

echo PASS
