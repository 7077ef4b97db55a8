#!/usr/bin/env bash
# Many launches at once through the single-instance guard (the test probe: the real integration
# on the real host core, without windows).
#   20 launches with no instance running: exactly one first instance, every other one forwarded.
#   100 launches with distinct arguments while an instance runs: all end with status 0 and the
#   instance receives each hand-over exactly once, with the launch's working directory.
#   The guard needs no display.
source "$(dirname "$0")/lib.sh"

PROBE="$BUILD/tests/vorla-single-instance-probe"
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"

relaunches() { cat "$WORK"/out.* 2>/dev/null | grep -c '^relaunch ' || true; }

# 20 at once, none running. Their standard input stays open until the test closes it, which
# ends the first instance.
mkfifo "$WORK/in.cold"
exec {INPUT}<>"$WORK/in.cold"
LAUNCHED=()
for n in $(seq 20); do
  "$PROBE" "cold-$n" < "$WORK/in.cold" > "$WORK/out.cold.$n" 2>&1 {INPUT}>&- &
  LAUNCHED+=($!)
  PIDS+=($!)
done
wait_for "[ \$(relaunches) -ge 19 ]" 60 || fail "only $(relaunches) of 19 hand-overs arrived: $(cat "$WORK"/out.cold.*)"
exec {INPUT}>&-
for pid in "${LAUNCHED[@]}"; do wait "$pid" || fail "a launch ended with status $?"; done
firsts=$(cat "$WORK"/out.cold.* | grep -c '^role first' || true)
independents=$(cat "$WORK"/out.cold.* | grep -c '^role independent' || true)
[ "$firsts" = 1 ] || fail "$firsts first instances"
[ "$independents" = 0 ] || fail "$independents independent instances"
[ "$(relaunches)" = 19 ] || fail "$(relaunches) hand-overs for 19 forwarded launches"
for n in $(seq 20); do
  lines=$(cat "$WORK"/out.cold.* | grep -c "\"cold-$n\"" || true)
  first_here=$(grep -c '^role first' "$WORK/out.cold.$n" || true)
  [ $((lines + first_here)) = 1 ] || fail "launch cold-$n: $lines hand-overs, first instance: $first_here"
done
rm -f "$WORK"/out.cold.*

# One running; 100 at once with distinct arguments, from a folder whose name holds a bar.
mkfifo "$WORK/in.running"
exec {RUNNING_INPUT}<>"$WORK/in.running"
"$PROBE" running < "$WORK/in.running" > "$WORK/out.running" 2>&1 {RUNNING_INPUT}>&- &
running=$!
PIDS+=($running)
wait_for "grep -q '^role first' '$WORK/out.running'" 20 || fail "the running instance did not start: $(cat "$WORK/out.running")"
mkdir -p "$WORK/x|y"
cd "$WORK/x|y"
LAUNCHED=()
for n in $(seq 100); do
  "$PROBE" "warm-$n" < /dev/null > "$WORK/out.warm.$n" 2>&1 {RUNNING_INPUT}>&- &
  LAUNCHED+=($!)
  PIDS+=($!)
done
for pid in "${LAUNCHED[@]}"; do wait "$pid" || fail "a launch ended with status $?"; done
cd "$WORK"
for n in $(seq 100); do
  [ ! -s "$WORK/out.warm.$n" ] || fail "launch warm-$n did not forward: $(cat "$WORK/out.warm.$n")"
done
exec {RUNNING_INPUT}>&-
wait "$running" || fail "the running instance ended with status $?"
[ "$(grep -c '^relaunch ' "$WORK/out.running")" = 100 ] || fail "$(grep -c '^relaunch ' "$WORK/out.running") hand-overs"
for n in $(seq 100); do
  [ "$(grep -c "\"warm-$n\"" "$WORK/out.running")" = 1 ] || fail "warm-$n arrived $(grep -c "\"warm-$n\"" "$WORK/out.running") times"
done
grep '^relaunch ' "$WORK/out.running" | sed 's/^relaunch //' | node -e '
  const lines = require("fs").readFileSync(0, "utf8").trim().split("\n").map(JSON.parse);
  for (const { arguments: args, working_directory: dir } of lines) {
    // Nothing is escaped: the bar in the folder name splits it.
    if (dir !== process.argv[1] + "/x") throw new Error("working directory " + dir);
    if (args.length !== 3 || args[0] !== "y" || !args[1].endsWith("/vorla-single-instance-probe"))
      throw new Error("arguments " + args);
  }
' "$WORK" || fail "hand-over contents"
echo "PASS"
