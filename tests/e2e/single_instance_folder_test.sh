#!/usr/bin/env bash
# Without $XDG_RUNTIME_DIR the guard keeps its lock and socket in a folder of its own in /tmp:
# made with mode 0700, and refused when it is not the user's own private folder (then every
# launch runs on its own rather than talk through a place others can reach).
source "$(dirname "$0")/lib.sh"

PROBE="$BUILD/tests/vorla-single-instance-probe"
unset XDG_RUNTIME_DIR
export VORLA_PROBE_IDENTIFIER="com.vorla.probe.$$"
FOLDER="/tmp/$VORLA_PROBE_IDENTIFIER-$(id -u)"
cleanup_folder() { rm -rf "$FOLDER" "$FOLDER.elsewhere"; cleanup; }
trap cleanup_folder EXIT

# A fresh folder: made private, and a second launch forwards through it.
rm -rf "$FOLDER"
mkfifo "$WORK/in.fresh"
exec {INPUT}<>"$WORK/in.fresh"
"$PROBE" fresh < "$WORK/in.fresh" > "$WORK/out.fresh" 2>&1 {INPUT}>&- &
first=$!
PIDS+=($first)
wait_for "grep -q '^role first' '$WORK/out.fresh'" 20 || fail "no first instance: $(cat "$WORK/out.fresh")"
[ "$(stat -c '%a %u' "$FOLDER")" = "700 $(id -u)" ] || fail "folder: $(stat -c '%a %u' "$FOLDER")"
"$PROBE" second < /dev/null > "$WORK/out.second" 2>&1 || fail "the second launch failed"
[ ! -s "$WORK/out.second" ] || fail "the second launch did not forward: $(cat "$WORK/out.second")"
exec {INPUT}>&-
wait "$first"
grep -q '"second"' "$WORK/out.fresh" || fail "the hand-over did not arrive: $(cat "$WORK/out.fresh")"

# Folders that are not private to the user: each launch runs on its own.
refused() {
  "$PROBE" one < /dev/null > "$WORK/out.one" 2>&1 || fail "$1: the launch failed"
  grep -q '^role first' "$WORK/out.one" || fail "$1: $(cat "$WORK/out.one")"
  [ ! -e "$FOLDER/$VORLA_PROBE_IDENTIFIER-sim" ] || fail "$1: the lock file was made there"
}
rm -rf "$FOLDER" && mkdir -m 777 "$FOLDER" && chmod 777 "$FOLDER"
refused "a folder open to all"
rm -rf "$FOLDER" && mkdir -m 750 "$FOLDER"
refused "a folder open to the group"
rm -rf "$FOLDER" && mkdir -m 700 "$FOLDER.elsewhere" && ln -s "$FOLDER.elsewhere" "$FOLDER"
refused "a symbolic link"
[ ! -e "$FOLDER.elsewhere/$VORLA_PROBE_IDENTIFIER-sim" ] || fail "the lock file was made behind the link"
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1; then
  rm -rf "$FOLDER" && mkdir -m 700 "$FOLDER" && chown nobody "$FOLDER"
  refused "a folder of another user"
fi
echo "PASS"
