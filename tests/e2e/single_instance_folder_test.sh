#!/usr/bin/env bash
# Where the guard keeps its lock and socket: $XDG_RUNTIME_DIR, or without one a folder of its own
# in the user's cache folder, made with mode 0700, which another user cannot make first. A folder
# that is not the user's own private one, or a link at the lock file's name, is refused: each
# launch then says so in one line and runs on its own, never silently. A folder whose socket path
# is too long for an address still works.
source "$(dirname "$0")/lib.sh"

PROBE="$BUILD/tests/vorla-single-instance-probe"
unset XDG_RUNTIME_DIR
export VORLA_PROBE_IDENTIFIER="com.vorla.probe.$$"
FOLDER="$XDG_CACHE_HOME/$VORLA_PROBE_IDENTIFIER-runtime"
# Where another user could make a folder of the name before the user's first launch.
PREDICTABLE="/tmp/$VORLA_PROBE_IDENTIFIER-$(id -u)"
cleanup_folder() { rm -rf "$PREDICTABLE"; cleanup; }
trap cleanup_folder EXIT

# A first instance and a second launch that must forward to it; $1 names the case.
first_and_second() {
  mkfifo "$WORK/in.$1"
  exec {INPUT}<>"$WORK/in.$1"
  "$PROBE" "$1" < "$WORK/in.$1" > "$WORK/out.$1" 2>&1 {INPUT}>&- &
  local first=$!
  PIDS+=($first)
  wait_for "grep -q '^role' '$WORK/out.$1'" 20 || fail "$1: no instance: $(cat "$WORK/out.$1")"
  grep -q '^role first' "$WORK/out.$1" || fail "$1: $(cat "$WORK/out.$1")"
  "$PROBE" "$1-second" < /dev/null > "$WORK/out.$1-second" 2>&1 || fail "$1: the second launch failed"
  [ ! -s "$WORK/out.$1-second" ] || fail "$1: the second launch did not forward: $(cat "$WORK/out.$1-second")"
  exec {INPUT}>&-
  wait "$first"
  grep -q "\"$1-second\"" "$WORK/out.$1" || fail "$1: the hand-over did not arrive: $(cat "$WORK/out.$1")"
}

# A fresh folder, and the cache folder it is in: made private, and a second launch forwards
# through it.
first_and_second fresh
[ "$(stat -c '%a %u' "$XDG_CACHE_HOME")" = "700 $(id -u)" ] || fail "cache folder: $(stat -c '%a %u' "$XDG_CACHE_HOME")"
[ "$(stat -c '%a %u' "$FOLDER")" = "700 $(id -u)" ] || fail "folder: $(stat -c '%a %u' "$FOLDER")"
# Without $XDG_CACHE_HOME: ~/.cache.
(
  unset XDG_CACHE_HOME
  export HOME="$WORK/home"
  mkdir -m 700 "$HOME"
  first_and_second home
  [ -d "$HOME/.cache/$VORLA_PROBE_IDENTIFIER-runtime" ] || fail "no folder in ~/.cache"
)

if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1; then
  # Another user squats every name it can predict: the folder in /tmp, and the one in the user's
  # cache folder, which it cannot make. Launches still find each other.
  rm -rf "$FOLDER"
  as_nobody() { setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups "$@"; }
  as_nobody mkdir -m 700 "$PREDICTABLE"
  ! as_nobody mkdir -p "$FOLDER" 2>/dev/null || fail "another user made the folder"
  first_and_second squatted
fi

# Each refused case: the launch says why in one line and runs on its own; $2 is part of the line.
refused() {
  "$PROBE" one < /dev/null > "$WORK/out.one" 2>&1 || fail "$1: the launch failed"
  grep -q '^role independent' "$WORK/out.one" || fail "$1: $(cat "$WORK/out.one")"
  [ "$(grep -c '^single instance: ' "$WORK/out.one")" = 1 ] || fail "$1: no diagnostic line: $(cat "$WORK/out.one")"
  grep -q "^single instance: .*$2.*; this instance runs on its own" "$WORK/out.one" ||
    fail "$1: $(cat "$WORK/out.one")"
}
rm -rf "$FOLDER" && mkdir -m 777 "$FOLDER" && chmod 777 "$FOLDER"
refused "a folder open to all" "is not this user's private folder (owner $(id -u), mode 0777)"
[ ! -e "$FOLDER/$VORLA_PROBE_IDENTIFIER-sim" ] || fail "the lock file was made in a folder open to all"
rm -rf "$FOLDER" && mkdir -m 750 "$FOLDER"
refused "a folder open to the group" "mode 0750"
rm -rf "$FOLDER" && mkdir -m 700 "$FOLDER.elsewhere" && ln -s "$FOLDER.elsewhere" "$FOLDER"
refused "a symbolic link" "cannot open the runtime folder $FOLDER: it is a symbolic link"
[ ! -e "$FOLDER.elsewhere/$VORLA_PROBE_IDENTIFIER-sim" ] || fail "the lock file was made behind the link"
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1; then
  # Still refused: a folder of another user's at the name.
  rm -rf "$FOLDER" && mkdir -m 700 "$FOLDER" && chown nobody "$FOLDER"
  refused "a folder of another user" "(owner $(id -u nobody), mode 0700)"
fi
rm -rf "$FOLDER"

# $XDG_RUNTIME_DIR is held to the same rule.
export XDG_RUNTIME_DIR="$WORK/shared-run"
mkdir -m 700 "$XDG_RUNTIME_DIR" && chmod 770 "$XDG_RUNTIME_DIR"
refused "a runtime folder open to the group" "runtime folder $XDG_RUNTIME_DIR is not this user's private folder"
chmod 703 "$XDG_RUNTIME_DIR"
refused "a runtime folder others can write to" "mode 0703"

# A link at the lock file's name is not followed.
export XDG_RUNTIME_DIR="$WORK/linked-run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
ln -s "$WORK/target" "$XDG_RUNTIME_DIR/$VORLA_PROBE_IDENTIFIER-sim"
refused "a link at the lock file" "cannot open the lock file $XDG_RUNTIME_DIR/$VORLA_PROBE_IDENTIFIER-sim: a symbolic link"
[ ! -e "$WORK/target" ] || fail "the lock file was made behind the link"

# A runtime folder so deep that the socket's path does not fit an address.
deep="$WORK/deep/$(printf 'd%.0s' $(seq 60))/$(printf 'e%.0s' $(seq 60))"
mkdir -p -m 700 "$deep"
export XDG_RUNTIME_DIR="$deep"
first_and_second deep
[ ! -e "$deep/$VORLA_PROBE_IDENTIFIER-siw" ] || fail "the socket outlived its instance"
echo "PASS"
