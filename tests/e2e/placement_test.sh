#!/usr/bin/env bash
# Window placement with the real program under a real window manager: placement_test.sh <case>.
# Each case starts its own X server with openbox; windows are moved, resized and maximised through
# the window manager as a user would, and the file is read after the program has ended.
source "$(dirname "$0")/lib.sh"

FILE_GLOB="$WORK/config/*/.window-state.json"

state_file() {
  local files=($FILE_GLOB)
  [ -e "${files[0]}" ] && echo "${files[0]}"
}

# The file's record for a label: "x y width height maximized prev_x prev_y", or nothing.
record() {
  node -e '
    const [file, label] = process.argv.slice(1);
    const r = JSON.parse(require("fs").readFileSync(file, "utf8"))[label];
    if (r) console.log([r.x, r.y, r.width, r.height, r.maximized ? 1 : 0, r.prev_x, r.prev_y].join(" "));
  ' "$(state_file)" "$1"
}
labels() { node -e 'console.log(Object.keys(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))).sort().join(" "))' "$(state_file)"; }

# The window's place as the window manager shows it: "x y width height maximized".
geometry() { x11 list "role:$1" | cut -d' ' -f2-; }
wait_geometry() {
  wait_for "[ \"\$(geometry $1)\" = '$2' ]" 20 || fail "$1 is at '$(geometry "$1")', expected '$2'"
}

launch() {
  VORLA_DESKTOP_URL="$1" "$BUILD/vorla-desktop" 2>> "$WORK/shell.err" &
  SHELL_PID=$!
  PIDS+=($SHELL_PID)
  wait_for "[ \"\$(x11 count role:main)\" = 1 ]" 60 || fail "no main window: $(cat "$WORK/shell.err")"
}
# Closes every window as the window manager would and waits for the program to end with status 0.
close_all() {
  x11 close Vorla > /dev/null
  wait_for "! kill -0 $SHELL_PID 2> /dev/null" 30 || fail "the program did not end after its windows closed"
  local status=0
  wait "$SHELL_PID" || status=$?
  [ "$status" = 0 ] || fail "exit status $status: $(cat "$WORK/shell.err")"
}

# As a user would: drag the new main window to (200, 150), then resize it to 1000x700.
move_main_to_200_150_1000x700() {
  x11 move role:main 200 150 > /dev/null
  wait_geometry main "200 150 1280 820 0"
  x11 resize role:main 1000 700 > /dev/null
  wait_geometry main "200 150 1000 700 0"
}

case_first_start() {
  start_demo
  launch "$DEMO_URL"
  wait_for "[ -n \"\$(geometry main)\" ]" 20
  local shown
  shown=$(geometry main)
  [ "$(echo "$shown" | cut -d' ' -f3-4)" = "1280 820" ] || fail "created at $shown"
  close_all
  [ "$(labels)" = main ] || fail "labels: $(labels)"
  [ "$(record main | cut -d' ' -f1-5)" = "$shown" ] || fail "saved '$(record main)', shown '$shown'"
}

case_restarts() {
  start_demo
  launch "$DEMO_URL"
  move_main_to_200_150_1000x700
  close_all
  for run in 1 2 3 4 5; do
    [ "$(record main | cut -d' ' -f1-5)" = "200 150 1000 700 0" ] || fail "before run $run: $(record main)"
    launch "$DEMO_URL"
    wait_geometry main "200 150 1000 700 0"
    close_all
  done
}

case_maximized() {
  start_demo
  launch "$DEMO_URL"
  move_main_to_200_150_1000x700
  x11 maximize role:main > /dev/null
  wait_for "[ \"\$(geometry main | cut -d' ' -f5)\" = 1 ]" 20 || fail "not maximised: $(geometry main)"
  local maximized
  maximized=$(geometry main)
  close_all
  # The corner it was maximised to, the size and place it had before.
  [ "$(record main)" = "$(echo "$maximized" | cut -d' ' -f1-2) 1000 700 1 200 150" ] || fail "saved $(record main)"

  launch "$DEMO_URL"
  wait_geometry main "$maximized"
  x11 unmaximize role:main > /dev/null
  wait_geometry main "200 150 1000 700 0"
  close_all
  [ "$(record main | cut -d' ' -f1-5)" = "200 150 1000 700 0" ] || fail "after un-maximising: $(record main)"
}

case_gone_monitor() {
  start_demo
  # A record wholly on the lower right part of a large screen...
  start_x 2560x1440
  launch "$DEMO_URL"
  x11 resize role:main 1000 700 > /dev/null
  wait_geometry main "$(geometry main | cut -d' ' -f1-2) 1000 700 0"
  x11 move role:main 1400 600 > /dev/null
  wait_geometry main "1400 600 1000 700 0"
  close_all
  stop_x

  # ...which the next start's smaller screen does not reach: the size is restored, the position
  # is where the window manager puts a new window, on the screen.
  start_x 1024x768
  launch "$DEMO_URL"
  wait_for "[ \"\$(geometry main | cut -d' ' -f3-4)\" = '1000 700' ]" 20 || fail "size: $(geometry main)"
  local x y
  read -r x y _ <<< "$(geometry main)"
  [ "$x" -ge 0 ] && [ "$x" -lt 1024 ] && [ "$y" -ge 0 ] && [ "$y" -lt 768 ] || fail "placed off the screen: $x,$y"
  close_all
}

case_children() {
  DEMO_PAGES="$(dirname "$0")/pages" start_demo 3000
  launch "http://localhost:3000/two"
  wait_for "[ \"\$(x11 count 'role:child-*')\" = 2 ]" 60 || fail "the child windows did not open"
  local children
  read -r -a children <<< "$(x11 list 'role:child-*' | cut -d' ' -f1 | sort | tr '\n' ' ')"
  x11 move "role:${children[0]}" 100 100 > /dev/null
  x11 move "role:${children[1]}" 600 300 > /dev/null
  wait_for "[ \"\$(geometry ${children[0]} | cut -d' ' -f1-2)\" = '100 100' ]" 20 || fail "first child did not move"
  wait_for "[ \"\$(geometry ${children[1]} | cut -d' ' -f1-2)\" = '600 300' ]" 20 || fail "second child did not move"
  local first second
  first=$(geometry "${children[0]}")
  second=$(geometry "${children[1]}")
  close_all
  [ "$(labels)" = "${children[0]} ${children[1]} main" ] || fail "labels: $(labels)"
  [ "$(record "${children[0]}" | cut -d' ' -f1-5)" = "$first" ] || fail "first child saved $(record "${children[0]}")"
  [ "$(record "${children[1]}" | cut -d' ' -f1-5)" = "$second" ] || fail "second child saved $(record "${children[1]}")"

  # The next run opens one of the two paths again: it comes back at its place.
  launch "http://localhost:3000/one"
  wait_for "[ \"\$(x11 count 'role:child-*')\" = 1 ]" 60 || fail "the child window did not open"
  local again
  again=$(x11 list 'role:child-*' | cut -d' ' -f1)
  [[ " ${children[*]} " == *" $again "* ]] || fail "child $again was not in the first run"
  wait_geometry "$again" "$(record "$again" | cut -d' ' -f1-5)"
  close_all
}

# SIGKILL at any point of a loop of page-requested saves leaves a readable file. Many records make
# each write long enough for kills to land inside it.
case_killed_while_saving() {
  mkdir -p "$WORK/config/com.vorla.desktop"
  node -e '
    const records = {};
    for (let i = 0; i < 10000; ++i) {
      records["child-" + i.toString(16)] = { width: 800, height: 600, x: i, y: -i, prev_x: 0, prev_y: 0,
        maximized: false, visible: true, decorated: true, fullscreen: false };
    }
    require("fs").writeFileSync(process.argv[1], JSON.stringify(records, null, 2));
  ' "$WORK/config/com.vorla.desktop/.window-state.json"
  for run in $(seq 12); do
    "$BUILD/tests/vorla-placement-saver" > "$WORK/saver.out" \
      2>> "$WORK/saver.err" &
    local saver=$!
    PIDS+=($saver)
    wait_for "grep -q '^saved' '$WORK/saver.out'" 60 || fail "run $run: no saves: $(cat "$WORK/saver.err")"
    kill -KILL "$saver"
    wait "$saver" 2> /dev/null || true
    "$BUILD/tests/vorla-placement-saver" --check "$(state_file)" || fail "run $run left an unreadable file"
  done
  local leftovers=($WORK/config/*/.window-state.json*)
  [ "${#leftovers[@]}" -le 2 ] || fail "files beside the placement file: ${leftovers[*]}"
}

[ "$(type -t "case_$1")" = function ] || fail "unknown case $1"
[ "$1" = gone_monitor ] || start_x 1920x1080
"case_$1"
echo "PASS"
