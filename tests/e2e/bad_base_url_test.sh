#!/usr/bin/env bash
# A base URL without a scheme stops start-up with the parser's text; no window is shown.
source "$(dirname "$0")/lib.sh"

status=0
VORLA_DESKTOP_URL=vorla-host "$BUILD/vorla-desktop" 2> "$WORK/shell.err" || status=$?
[ "$status" != 0 ] || fail "expected a non-zero exit status"
grep -qx 'Failed to setup app: relative URL without a base' "$WORK/shell.err" || fail "stderr: $(cat "$WORK/shell.err")"
echo "PASS"
