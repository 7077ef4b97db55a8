#!/usr/bin/env bash
# Runs dpi_program_test.exe at one DPI, in a Wine prefix and on X displays of its own, so that it
# can run beside the rest of the Wine suite:
#  - the DPI is the prefix's HKCU\Control Panel\Desktop LogPixels (Wine 8 reads that value, not
#    HKCU\Software\Wine\Fonts LogPixels); the prefix is made on first use and kept, as the build's
#    own prefix is;
#  - monitors side by side are Xinerama screens of Xephyr; Wine takes its monitors from Xinerama
#    only when the server has no RandR (else from RandR's single output), and Xvfb puts all its
#    screens at 0,0, hence Xephyr, inside an Xvfb that is itself the one-monitor display. Wine's
#    primary monitor is the first screen, at 0,0; one left of it has negative coordinates;
#  - each X server picks a free display number itself (-displayfd).
# The monitors a Wine session sees are fixed at its start: each case runs in a session of its own.
#
#   dpi_test.sh DPI PREFIX TEST_EXE
set -euo pipefail
DPI=$1 PREFIX=$2 TEST=$3
WORK=$(mktemp -d)
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" VORLA_TEST_DPI=$DPI
servers=()
cleanup() {
  wineserver -k 2>/dev/null || true
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
fail() { echo "FAIL: $*" >&2; exit 1; }

# x_server VAR COMMAND...: starts an X server; VAR is its display once it accepts clients.
x_server() {
  local var=$1 number
  shift
  mkfifo "$WORK/$var.fd"
  "$@" -nolisten tcp -displayfd 3 3>"$WORK/$var.fd" >"$WORK/$var.log" 2>&1 &
  servers+=($!)
  read -r number <"$WORK/$var.fd" || fail "$1 did not start: $(cat "$WORK/$var.log")"
  printf -v "$var" ':%s' "$number"
}
x_server one Xvfb -screen 0 2560x1600x24
DISPLAY=$one x_server three Xephyr +xinerama -extension RANDR -origin 1920,0 -screen 2560x1600 -screen 1920x1200 \
  -origin 0,0 -screen 1920x1080

if [ ! -e "$PREFIX/.vorla-ready" ]; then
  rm -rf "$PREFIX"
  DISPLAY= wine wineboot --init >"$WORK/wineboot.log" 2>&1 </dev/null || fail "wineboot: $(cat "$WORK/wineboot.log")"
  DISPLAY= wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$DPI" /f >/dev/null 2>&1 </dev/null ||
    fail "setting LogPixels"
  # The registry reaches the disk when the server ends.
  wineserver -w
  touch "$PREFIX/.vorla-ready"
fi

# run DISPLAY CASE: one case in a Wine session of its own on that display.
run() {
  local status=0
  DISPLAY=$1 wine "$TEST" --gtest_filter="ProgramAtDpi.$2" >"$WORK/$2.log" 2>&1 </dev/null || status=$?
  wineserver -w
  grep -v -E '^(it looks like wine32|multiarch needs|execute "dpkg|apt-get install wine32)' "$WORK/$2.log" || true
  [ $status -eq 0 ] || fail "$2 at $DPI DPI"
}
run "$three" OnThreeMonitors
run "$one" WithThePrimaryMonitorAlone
