#!/usr/bin/env bash
# Many launches at once through the single-instance guard (the test probe: the real integration
# on the real host core, without windows).
#   20 launches with no instance running: exactly one first instance, every other one forwarded.
#   100 launches with distinct arguments while an instance runs: all end with status 0 and the
#   instance receives each hand-over exactly once, with the launch's working directory.
#   A flood of idle connections loses no launch without a word.
#   A link up to the hand-over's bound arrives whole; a longer one is refused in one line.
#   A running instance that hangs holds a later launch only for a while; it then says so and ends
#   with 1.
source "$(dirname "$0")/lib.sh"

PROBE="$BUILD/tests/vorla-single-instance-probe"
export VORLA_PROBE_IDENTIFIER=com.vorla.probe.load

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

# A flood: two processes of the same user open connections that send nothing, as fast as they
# can, while 40 launches hand over. None is lost without a word: a launch that ends with 0 has
# arrived exactly once, and one that could not hand over says so in one line and ends with 1.
mkfifo "$WORK/in.flood"
exec {FLOOD_INPUT}<>"$WORK/in.flood"
"$PROBE" flood < "$WORK/in.flood" > "$WORK/out.flood" 2>&1 {FLOOD_INPUT}>&- &
flood=$!
PIDS+=($flood)
wait_for "grep -q '^role first' '$WORK/out.flood'" 20 || fail "the instance did not start: $(cat "$WORK/out.flood")"
FLOODERS=()
for n in 1 2; do
  node -e '
    const net = require("net");
    let open = 0;
    const more = () => {
      while (open < 500) {
        open++;
        const client = net.connect(process.argv[1]);
        client.on("error", () => {});
        client.resume();
        client.on("close", () => {
          if (++closed === 1000) console.log("flooding");
          open--;
          setImmediate(more);
        });
      }
    };
    let closed = 0;
    more();
  ' "$XDG_RUNTIME_DIR/$VORLA_PROBE_IDENTIFIER-siw" > "$WORK/flooder.$n" 2>&1 {FLOOD_INPUT}>&- &
  FLOODERS+=($!)
  PIDS+=($!)
done
# Both at full speed: the instance is already dropping their connections.
wait_for "grep -q flooding '$WORK/flooder.1' && grep -q flooding '$WORK/flooder.2'" 30 ||
  fail "the flood did not start: $(cat "$WORK"/flooder.*)"
LAUNCHED=()
for n in $(seq 40); do
  "$PROBE" "flood-$n" < /dev/null > "$WORK/out.flood.$n" 2>&1 {FLOOD_INPUT}>&- &
  LAUNCHED+=($!)
  PIDS+=($!)
done
for n in $(seq 40); do
  status=0
  wait "${LAUNCHED[$((n - 1))]}" || status=$?
  arrived=$(grep -c "\"flood-$n\"" "$WORK/out.flood" || true)
  case "$status" in
    0) [ "$arrived" = 1 ] || fail "launch flood-$n ended with 0 but arrived $arrived times" ;;
    1) [ "$(grep -c '^single instance: ' "$WORK/out.flood.$n")" = 1 ] ||
         fail "launch flood-$n ended with 1 without its line: $(cat "$WORK/out.flood.$n")" ;;
    *) fail "launch flood-$n ended with status $status: $(cat "$WORK/out.flood.$n")" ;;
  esac
done
delivered=$(grep -c '^relaunch ' "$WORK/out.flood" || true)
echo "flood: $delivered of 40 launches handed over"
kill "${FLOODERS[@]}"
exec {FLOOD_INPUT}>&-
wait "$flood" || fail "the flooded instance ended with status $?"

# Long links: a hand-over of exactly 64 KiB (working folder, "|", program path, "|", link) is
# taken whole; one byte more and the launch says so and ends with 1.
mkfifo "$WORK/in.long"
exec {LONG_INPUT}<>"$WORK/in.long"
"$PROBE" long < "$WORK/in.long" > "$WORK/out.long" 2>&1 {LONG_INPUT}>&- &
long=$!
PIDS+=($long)
wait_for "grep -q '^role first' '$WORK/out.long'" 20 || fail "the instance did not start: $(cat "$WORK/out.long")"
cd "$WORK"
link_of() { printf 'vorla://auth?code=%s' "$(head -c $(($1 - 18)) /dev/zero | tr '\0' x)"; }
longest=$((65536 - ${#WORK} - 1 - ${#PROBE} - 1))
"$PROBE" "$(link_of $longest)" < /dev/null > "$WORK/out.longest" 2>&1 {LONG_INPUT}>&- ||
  fail "the longest link's launch ended with status $?: $(cat "$WORK/out.longest")"
status=0
"$PROBE" "$(link_of $((longest + 1)))" < /dev/null > "$WORK/out.too-long" 2>&1 {LONG_INPUT}>&- || status=$?
[ "$status" = 1 ] || fail "a link over the bound: status $status"
[ "$(cat "$WORK/out.too-long")" = "single instance: this launch's working folder and arguments come to 65537 bytes, more than the 65536 a hand-over holds; nothing was handed over" ] ||
  fail "a link over the bound: $(cat "$WORK/out.too-long")"
exec {LONG_INPUT}>&-
wait "$long" || fail "the instance ended with status $?"
[ "$(grep -c '^relaunch ' "$WORK/out.long")" = 1 ] || fail "$(grep -c '^relaunch ' "$WORK/out.long") hand-overs of long links"
grep '^relaunch ' "$WORK/out.long" | sed 's/^relaunch //' | node -e '
  const { arguments: args } = JSON.parse(require("fs").readFileSync(0, "utf8"));
  if (args[1] !== "vorla://auth?code=" + "x".repeat(Number(process.argv[1]) - 18)) throw new Error("link cut");
' "$longest" || fail "the longest link did not arrive whole"

# A hung instance (stopped): the launch gives up waiting, says so in one line and ends with 1,
# without becoming an instance of its own. Once the instance goes on, it does not act on the
# launch that gave up, and takes the next one.
mkfifo "$WORK/in.hung"
exec {HUNG_INPUT}<>"$WORK/in.hung"
"$PROBE" hung < "$WORK/in.hung" > "$WORK/out.hung" 2>&1 {HUNG_INPUT}>&- &
hung=$!
PIDS+=($hung)
wait_for "grep -q '^role first' '$WORK/out.hung'" 20 || fail "the instance did not start: $(cat "$WORK/out.hung")"
kill -STOP "$hung"
status=0
"$PROBE" late < /dev/null > "$WORK/out.late" 2>&1 {HUNG_INPUT}>&- || status=$?
[ "$status" = 1 ] || fail "the launch ended with status $status: $(cat "$WORK/out.late")"
[ "$(cat "$WORK/out.late")" = "single instance: the running instance did not take the hand-over within 10 s; nothing was handed over" ] ||
  fail "the launch's lines: $(cat "$WORK/out.late")"
kill -CONT "$hung"
"$PROBE" later < /dev/null > "$WORK/out.later" 2>&1 {HUNG_INPUT}>&- || fail "the next launch ended with status $?"
exec {HUNG_INPUT}>&-
wait "$hung" || fail "the instance ended with status $?"
! grep -q '"late"' "$WORK/out.hung" || fail "the launch that gave up was acted on: $(cat "$WORK/out.hung")"
grep -q '"later"' "$WORK/out.hung" || fail "the next launch did not arrive: $(cat "$WORK/out.hung")"

echo "PASS"
