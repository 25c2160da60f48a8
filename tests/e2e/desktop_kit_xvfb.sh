#!/usr/bin/env bash
# The desktop kit end to end on GTK + WebKitGTK, on a private Xvfb display: kit-demo --check opens its
# test page from the embedded assets; the page makes page-bridge calls (a round trip answered from
# another thread, "Command x not found", the access-check refusal), receives a host event and fails to
# navigate away. The screenshot must show the page; then SIGTERM closes the window and the program
# must exit through its run events with status 0.
#
# Usage: desktop_kit_xvfb.sh KIT_DEMO WORK_DIR
set -euo pipefail

demo=$1
work=$2
readonly display_limit=10   # seconds for Xvfb to come up
readonly page_limit=60      # seconds for the page to report
readonly screenshot_limit=30  # seconds for the page's final state to show on the screen
readonly exit_limit=20      # seconds from SIGTERM to the program's exit
readonly min_colours=50     # a blank screen has one colour
readonly min_pass_pixels=50000  # the page's green check rows cover about 190,000 pixels

rm -rf "$work"
mkdir -p "$work"

# What WebKitGTK needs here, as root under Xvfb: the X11 back-end (never a Wayland socket that may be
# inherited), no accessibility bus, and its data and caches kept out of the user's home. No session
# bus, compositing switch, software-GL switch or sandbox switch is needed.
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
export XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config

xvfb_pid=""
demo_pid=""
cleanup() {
  [[ -n "$demo_pid" ]] && kill -KILL "$demo_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for log in demo.out demo.err xvfb.log; do
    [[ -s "$work/$log" ]] && { echo "--- $log"; cat "$work/$log"; }
  done
  exit 1
}

# Xvfb picks a free display itself and writes its number to fd 3.
# -noreset: with -displayfd, servers in other network namespaces (other tests) take the same display
# number and remove the shared socket file when they end; a server that then resets, because its last
# client left, re-creates that file and leaves the next client waiting forever for its connection reply.
Xvfb -noreset -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for ((i = 0; i < display_limit * 10; i++)); do
  [[ -s "$work/display" ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start"
  sleep 0.1
done
[[ -s "$work/display" ]] || fail "Xvfb gave no display within ${display_limit}s"
export DISPLAY=":$(head -n1 "$work/display")"

"$demo" --check >"$work/demo.out" 2>"$work/demo.err" &
demo_pid=$!

for ((i = 0; i < page_limit * 10; i++)); do
  grep -q '^KIT_PAGE_\(OK\|FAIL\)' "$work/demo.out" && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^KIT_PAGE_OK' "$work/demo.out" || fail "the test page did not pass within ${page_limit}s"

# The page has reported; its last state may take a while to reach the screen on a loaded machine.
colours=0
pass_pixels=0
for ((i = 0; i < screenshot_limit * 2; i++)); do
  import -window root "$work/shot.png"
  colours=$(convert "$work/shot.png" -format %k info:)
  pass_pixels=$(convert "$work/shot.png" -alpha off -fuzz 3% -fill black +opaque "#1e7f4f" \
    -fill white -opaque "#1e7f4f" -format "%[fx:round(mean*w*h)]" info:)
  ((colours >= min_colours && pass_pixels >= min_pass_pixels)) && break
  sleep 0.5
done
echo "screenshot (try $((i + 1))): $colours colours, $pass_pixels pixels of the page's pass colour"
((colours >= min_colours)) || fail "the screenshot looks blank ($colours colours)"
((pass_pixels >= min_pass_pixels)) || fail "the screenshot does not show the page's passed checks"

kill -TERM "$demo_pid"
for ((i = 0; i < exit_limit * 10; i++)); do
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$demo_pid" 2>/dev/null && fail "the program did not exit within ${exit_limit}s of SIGTERM"
status=0
wait "$demo_pid" || status=$?
demo_pid=""
((status == 0)) || fail "the program exited with status $status"
grep -q '^KIT_EXIT_OK' "$work/demo.out" || fail "the run events did not come in order"
echo "PASS: page bridge, page event, navigation guard, screenshot and exit under Xvfb ($DISPLAY)"
