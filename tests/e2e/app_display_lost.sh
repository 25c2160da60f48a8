#!/usr/bin/env bash
# The desktop application when its X display goes away while it starts, at two moments: in the middle of
# GDK's display set-up (the display ends when the graphics library asks for MIT-SHM during its GL probe,
# whose missing reply it reads unchecked), and after the start, once runtime.json is written. Each time
# the program must end with status 1 and say why on standard error; it must never die of a signal.
#
# The display is Xvfb behind display_cutter.py, which ends every connection at the chosen request, or
# when it is killed. No daemon starts (its folder is a file), no session bus is reached, and everything
# runs in a network namespace of its own.
#
# Usage: app_display_lost.sh TOLVANE DISPLAY_CUTTER WORK_DIR
# Without Xvfb or python3, or without network namespaces, it skips (exit 77), or fails when CI=true.
set -euo pipefail

app=$1
cutter=$2
work=$3
# shellcheck source=daemon_common.sh
source "$(dirname "$0")/daemon_common.sh"
readonly start_limit=120  # seconds for a start to reach runtime.json
readonly exit_limit=60    # seconds from the display's end to the program's

require_tools Xvfb python3

enter_private_network "$@"
rm -rf "$work"
mkdir -p "$work"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

run=$work
fail() {
  echo "FAIL: $*"
  for log in app.err cutter.out cutter.err; do
    [[ -s "$run/$log" ]] && { echo "--- $log"; tail -n 40 "$run/$log"; }
  done
  exit 1
}

ended() { ! kill -0 "$1" 2>/dev/null; }

wait_for() {  # tenths of a second, description, command...
  local limit=$1 what=$2
  shift 2
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what"
}

# until_ended PID SECONDS: whether the process ended within that time on the clock. Not a count of
# polls: under load each poll takes longer than its sleep, and a program that hangs must still be
# reported, with its stacks, before CTest's own limit ends the test without a word.
until_ended() {
  local deadline=$(($(date +%s) + $2))
  while (($(date +%s) < deadline)); do
    ended "$1" && return 0
    sleep 0.1
  done
  ended "$1"
}

Xvfb -noreset -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 100 "Xvfb gave no display" test -s "$work/display"
real=$(head -n1 "$work/display")

# run_case NAME CUT: the program on a display that ends at CUT (see display_cutter.py), or, with CUT
# "never", when the cutter is killed once runtime.json is written.
run_case() {
  local name=$1 cut=$2
  run=$work/$name
  mkdir -p "$run/home" "$run/run" "$run/data"
  chmod 700 "$run/run"
  echo "not a folder" >"$run/data/taln"

  python3 "$cutter" "$real" "$cut" >"$run/cutter.out" 2>"$run/cutter.err" &
  local cutter_pid=$!
  pids+=("$cutter_pid")
  wait_for 100 "the cutter did not listen" grep -qs CUTTER_DISPLAY "$run/cutter.out"
  local display
  display=$(awk '/CUTTER_DISPLAY/ {print $2}' "$run/cutter.out")

  (
    export HOME=$run/home XDG_RUNTIME_DIR=$run/run XDG_CONFIG_HOME=$run/home/.config
    export XDG_DATA_HOME=$run/home/.local/share XDG_CACHE_HOME=$run/home/.cache
    export TOLVANE_DESKTOP_DIR=$run/data GDK_BACKEND=x11 NO_AT_BRIDGE=1 DISPLAY=:$display
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$run/no-bus
    unset WAYLAND_DISPLAY TOLVANE_BUILTIN_PORT
    exec "$app" >"$run/app.out" 2>"$run/app.err"
  ) &
  local app_pid=$!
  pids+=("$app_pid")

  if [[ "$cut" == "never" ]]; then
    wait_for $((start_limit * 10)) "no runtime.json" test -s "$run/data/runtime.json"
    kill -KILL "$cutter_pid"
  fi
  if ! until_ended "$app_pid" $((start_limit + exit_limit)); then
    # Where it hangs is what there is to know: every thread's stack, when gdb is here.
    command -v gdb >/dev/null && gdb -batch -p "$app_pid" -ex "thread apply all bt 25" >"$run/stacks.txt" 2>&1
    [[ -s "$run/stacks.txt" ]] && { echo "--- stacks of the program"; grep -E '^(Thread|#)' "$run/stacks.txt" | head -n 200; }
    fail "the program did not end"
  fi
  local status=0
  wait "$app_pid" || status=$?
  if [[ "$cut" != "never" ]]; then
    grep -q '^CUT$' "$run/cutter.out" || fail "$name: the display was not cut"
  fi
  ((status == 1)) || fail "$name: the program ended with status $status"
  grep -q "^\[desktop_kit\] error: lost the connection to the display :$display; the program ends$" "$run/app.err" ||
    fail "$name: no word of the lost display"
  echo "ok: $name"
}

run_case during-display-setup "query:MIT-SHM:0"
run_case after-start never
echo "PASS"
