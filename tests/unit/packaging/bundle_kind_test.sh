#!/usr/bin/env bash
# The bundle-kind tool on small files: one marker is rewritten in place and nothing else changes;
# a file with none or with two markers, an unknown kind, or a link in the file's place is refused
# and left as it was.
set -euo pipefail
TOOL=${1:?tool}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf 'head\0VORLA_BUNDLE_KIND_MARKER\0VORLA_BUNDLE_KIND_MARKERNSS\0tail' > "$WORK/one"
chmod 751 "$WORK/one"
"$TOOL" "$WORK/one" DEB || fail "one marker: refused"
printf 'head\0VORLA_BUNDLE_KIND_MARKER\0VORLA_BUNDLE_KIND_MARKERDEB\0tail' | cmp - "$WORK/one" || fail "one marker: wrong bytes"
[ "$(stat -c %a "$WORK/one")" = 751 ] || fail "one marker: mode not kept"
[ "$(ls "$WORK")" = one ] || fail "a temporary file was left: $(ls "$WORK")"

# Each refused case: file content, kind, the expected message.
check_refused() {
  local name=$1 content=$2 kind=$3 message=$4
  printf "$content" > "$WORK/$name"
  cp "$WORK/$name" "$WORK/$name.before"
  if "$TOOL" "$WORK/$name" "$kind" 2> "$WORK/$name.err"; then fail "$name: accepted"; fi
  grep -qF "$message" "$WORK/$name.err" || fail "$name: message $(cat "$WORK/$name.err")"
  cmp -s "$WORK/$name" "$WORK/$name.before" || fail "$name: the file changed"
}
check_refused none 'VORLA_BUNDLE_KIND_MARKER\0VORLA_BUNDLE_KIND_MARKE' MSI "no bundle-kind marker in $WORK/none"
check_refused two 'VORLA_BUNDLE_KIND_MARKERNSS\0VORLA_BUNDLE_KIND_MARKERNSS' MSI \
  "2 bundle-kind markers in $WORK/two; expected exactly one"
check_refused kind 'VORLA_BUNDLE_KIND_MARKERNSS' XYZ 'unknown bundle kind "XYZ"'

printf 'VORLA_BUNDLE_KIND_MARKERNSS' > "$WORK/target"
ln -s "$WORK/target" "$WORK/link"
if "$TOOL" "$WORK/link" MSI 2> /dev/null; then fail "link: followed"; fi
grep -q NSS "$WORK/target" || fail "link: its target changed"
echo PASS
