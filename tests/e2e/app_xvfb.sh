#!/usr/bin/env bash
# The desktop application end to end on a private Xvfb display, with a private D-Bus session,
# gnome-keyring and a StatusNotifier host (tray-watcher) on that bus.
#
# First run: the ready line and runtime.json are written and the welcome window shows (a screenshot is
# kept in WORK_DIR); a second start exits 0 and hands its link to the first; a start that misses the
# socket cannot take the data folder (status 101); the welcome page's buttons reach the host through
# the page bridge ("Not now" closes it, the application stays in the tray; "Add your first workspace"
# opens the set-up window); the tray registers with the host, and clicks on its menu open windows;
# onboarding on the set-up page chooses the project folder in the system's folder chooser (answered by
# its location entry), initializes it, and the workspace's npm service runs and shows in the tray; then
# the application is killed with SIGKILL while the service runs.
# Second run: the workspace and its service row are still there, the orphaned service tree is reclaimed
# and the service runs again; Quit from the tray stops the service and exits 0 with the exit sequence.
# Third run: SIGTERM takes the Quit path and the program exits 0.
#
# Everything runs in a network namespace of its own with the relay fixture on loopback, so that the
# embedded daemon reaches Ready and nothing leaves the machine.
#
# Usage: app_xvfb.sh TOLVANE TRAY_WATCHER NPM_FIXTURE WORK_DIR RELAY_SERVER
# Without Xvfb, dbus-run-session, gnome-keyring-daemon or the other tools, or without network namespaces,
# it skips (exit 77), or fails when CI=true.
set -euo pipefail

app=$1
watcher=$2
fixture=$3
work=$4
RELAY_SERVER=$5
# shellcheck source=daemon_common.sh
source "$(dirname "$0")/daemon_common.sh"
# shellcheck source=http_answer.sh
source "$(dirname "$0")/http_answer.sh"
readonly start_limit=150    # seconds for the ready line and the runtime file (the daemon start is bounded: 60 s)
readonly window_limit=40    # seconds for a window to show
readonly service_limit=90   # seconds for the npm service to run
readonly exit_limit=40
readonly min_colours=50

require_tools Xvfb dbus-run-session gnome-keyring-daemon import convert xdotool xclip curl sqlite3 node npm lsof

enter_private_network "$@"
if [[ -z "${TOLVANE_E2E_INNER:-}" ]]; then
  rm -rf "$work"
  mkdir -p "$work"
  export TOLVANE_E2E_INNER=1
  exec dbus-run-session -- bash "$0" "$@"
fi

export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config
export XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache
export TOLVANE_DESKTOP_DIR=$work/data GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY TOLVANE_BUILTIN_PORT
# The work folder may lie inside a git checkout (the build tree): the project must not look like part of it.
export GIT_CEILING_DIRECTORIES=$work/home
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The folder chooser opens in the current folder (not the recent files) and takes a typed location.
mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
printf '[org/gtk/settings/file-chooser]\nstartup-mode=%s\n' "'cwd'" >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"
export GSETTINGS_BACKEND=keyfile
eval "$(printf 'e2e-password' | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null

# The project folder, once onboarding chose it; never taken from the environment.
project=""
# The fixture's server processes (node server.js working in the project folder), among the processes of
# this test's own network namespace.
service_pids() {
  [[ -n "$project" ]] || return 0
  local dir own
  own=$(readlink /proc/$$/ns/net)
  for dir in /proc/[0-9]*; do
    [[ "$(readlink "$dir/ns/net" 2>/dev/null)" == "$own" && "$(readlink "$dir/cwd" 2>/dev/null)" == "$project" ]] ||
      continue
    tr '\0' ' ' <"$dir/cmdline" 2>/dev/null | grep -q 'node server\.js' && echo "${dir#/proc/}"
  done
  return 0
}

pids=()
cleanup() {
  for pid in "${pids[@]}" $(service_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for log in app.out app.err second.err third.err run2.err run3.err watcher.err xvfb.log; do
    [[ -s "$work/$log" ]] && { echo "--- $log"; tail -n 80 "$work/$log"; }
  done
  exit 1
}

wait_for() {  # seconds, description, command...
  local limit=$1 what=$2
  shift 2
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what within ${limit}s"
}

# Every HTTP and X client call is bounded, every stage is logged, and a failing command names its line:
# a call that waits for ever would otherwise hide which step hangs.
curl() { command curl --max-time 30 "$@"; }
xdotool() { timeout 20 xdotool "$@"; }
import() { timeout 30 import "$@"; }
convert() { timeout 30 convert "$@"; }
stage() { echo "[$(date +%T)] $*"; }
set -E
trap 'fail "line $LINENO ended with status $?"' ERR

start_relay "$work"
pids+=("$RELAY_PID")

# -noreset: with -displayfd, servers in other network namespaces (other tests) take the same display
# number and remove the shared socket file when they end; a server that then resets, because its last
# client left, re-creates that file and leaves the next client waiting forever for its connection reply.
Xvfb -noreset -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 10 "Xvfb gave no display" test -s "$work/display"
export DISPLAY=":$(head -n1 "$work/display")"

# The StatusNotifier host, driven through two pipes.
mkfifo "$work/watch.in" "$work/watch.out"
"$watcher" <"$work/watch.in" >"$work/watch.out" 2>"$work/watcher.err" &
pids+=($!)
exec 7>"$work/watch.in" 8<"$work/watch.out"
read -r -t 10 line <&8 || fail "the tray watcher did not start"
[[ "$line" == WATCHER_READY ]] || fail "the tray watcher said: $line"
watch_cmd() {  # prints the answer lines before DONE
  echo "$1" >&7
  local reply
  while read -r -t 15 reply <&8; do
    [[ "$reply" == DONE ]] && return 0
    echo "$reply"
  done
  return 1
}
# grep reads every answer line (no -q): lines left unread would be taken as the next answer.
menu_has() { watch_cmd menu | grep "^ENTRY [0-9]* [01] $1\$" >/dev/null; }
# The menu may be read while a rebuild replaces it: ask again for a while.
click() {
  for ((n = 0; n < 50; n++)); do
    watch_cmd "click $1" | grep '^CLICKED' >/dev/null && return 0
    sleep 0.2
  done
  return 1
}
window_open() { xdotool search --name "^$1\$" >/dev/null 2>&1; }
window_id() { xdotool search --name "^$1\$" 2>/dev/null | head -n1; }
# Clicks at x,y in a window until the check holds: a page binds its buttons only once its script has run,
# which on a loaded machine may be seconds after the window shows. Only for clicks that may repeat.
click_until() {  # limit description window x y command...
  local limit=$1 what=$2 win=$3 x=$4 y=$5
  shift 5
  for ((n = 0; n < limit; n += 5)); do
    xdotool mousemove --window "$win" "$x" "$y" click 1
    for ((j = 0; j < 50; j++)); do "$@" && return 0; sleep 0.1; done
  done
  fail "$what within ${limit}s"
}

start_app() {  # out err
  "$app" >"$work/$1" 2>"$work/$2" &
  app_pid=$!
  pids+=("$app_pid")
  runtime=$TOLVANE_DESKTOP_DIR/runtime.json
  ready_line() { grep -q '^TOLVANE_BUILTIN_READY http://127.0.0.1:[0-9]*$' "$work/$1" && [[ -s "$runtime" ]] &&
                 grep -q "\"pid\": $app_pid" "$runtime"; }
  for ((i = 0; i < start_limit * 10; i++)); do
    ready_line "$1" && break
    kill -0 "$app_pid" 2>/dev/null || fail "the application ended during start-up"
    sleep 0.1
  done
  ready_line "$1" || fail "no ready line and runtime.json"
  url=$(sed -n 's/^TOLVANE_BUILTIN_READY //p' "$work/$1")
  token=$(sed -n 's/^  "builtinToken": "\([0-9a-f]*\)",$/\1/p' "$runtime")
  [[ ${#token} == 64 ]] || fail "runtime.json holds no control token"
}

api() {  # method path [body]; a failed call writes its answer to standard error
  http_answer "$1 $2" curl -sS -w '\n%{http_code}' -X "$1" -H "x-tolvane-builtin-token: $token" \
    -H 'content-type: application/json' ${3:+--data "$3"} "$url$2"
}

wait_exit() {  # pid
  for ((i = 0; i < exit_limit * 10; i++)); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$1" 2>/dev/null && fail "no exit within ${exit_limit}s"
  local status=0
  wait "$1" || status=$?
  ((status == 0)) || fail "the application exited with $status"
}

stage "first run: starting the application"
# ---- First run ------------------------------------------------------------------------------------------
start_app app.out app.err
[[ "$(stat -c %a "$runtime")" == 600 ]] || fail "runtime.json is not owner-only"
grep -q "\"builtinUrl\": \"$url\"" "$runtime" || fail "runtime.json does not name $url"
# The embedded daemon reaches Ready through the relay fixture: runtime.json names it and its start is logged.
daemon_up=false
if grep -q '"daemon": null' "$runtime"; then
  why=$(sed -n 's/^\[daemon\] failed to start daemon: //p' "$work/app.err" | head -n1)
  fail "the embedded daemon did not reach Ready (${why:-no failed start was logged})"
else
  daemon_up=true
  daemon_field() { node -e 'console.log(require(process.argv[1]).daemon[process.argv[2]])' "$runtime" "$1"; }
  endpoint_id=$(daemon_field endpointId)
  gateway_url=$(daemon_field gatewayUrl)
  [[ "$endpoint_id" =~ ^[0-9a-f]{64}$ ]] || fail "runtime.json names the daemon's endpoint as '$endpoint_id'"
  # The id is shortened to 12 characters: an ellipsis and its last 11.
  grep -q "\[daemon\] daemon started: endpoint=…${endpoint_id: -11} gateway=$gateway_url" "$work/app.err" ||
    fail "the daemon's start was not logged"
  # The desktop's sign-in routes on the daemon's gateway: a request to the gateway's own host is answered,
  # one naming another host is not.
  gateway_port=${gateway_url##*:}
  session=$(curl -fsS -H "Host: 127.0.0.1:$gateway_port" "$gateway_url/auth/session") ||
    fail "the gateway does not serve the sign-in session"
  [[ "$session" == *'"desktop"'* ]] || fail "the gateway's sign-in session reads: $session"
  code=$(curl -sS -o /dev/null -w '%{http_code}' -H "Host: evil.example:$gateway_port" "$gateway_url/auth/session")
  [[ "$code" != 200 ]] || fail "the gateway's sign-in session answers a foreign host"
fi
curl -fsS "$url/health" >/dev/null || fail "the built-in API does not answer on $url"

stage "waiting for the welcome window"
wait_for "$window_limit" "no welcome window" window_open "Welcome to Tolvane"
colours=0
for ((i = 0; i < window_limit * 2; i++)); do
  import -window root "$work/welcome.png"
  colours=$(convert "$work/welcome.png" -format %k info:)
  ((colours >= min_colours)) && break
  sleep 0.5
done
((colours >= min_colours)) || fail "the welcome window looks blank ($colours colours)"
echo "screenshot: $work/welcome.png ($colours colours)"

stage "second start with a link"
# A second start hands its link over and ends with 0; the first one receives the link.
link="tolvane://unknown-link/x"
status=0
timeout 20 "$app" "$link" >"$work/second.out" 2>"$work/second.err" || status=$?
((status == 0)) || fail "the second start exited with $status"
grep -q TOLVANE_BUILTIN_READY "$work/second.out" && fail "the second start brought a desktop up"
wait_for 10 "the first instance did not receive the link" grep -q "\[deeplink\] $link" "$work/app.err"

# A start that misses the socket cannot take the data folder the first one holds.
status=0
XDG_RUNTIME_DIR=$work/run-other timeout 60 "$app" >/dev/null 2>"$work/third.err" || status=$?
((status == 101)) || fail "a start against a held data folder exited with $status"
grep -q "error while building Tolvane desktop: failed to open desktop database: desktop data folder .* is in use by another instance" \
  "$work/third.err" || fail "the refused start did not say why"

# The welcome page through the kit's bridge: "Not now" records the welcome and closes the window, and the
# application stays in the tray.
window_gone() { ! window_open "$1"; }
xdotool mousemove 616 648 click 1
wait_for "$window_limit" "Not now did not close the welcome window" window_gone "Welcome to Tolvane"
onboarded() { [[ "$(sqlite3 "$TOLVANE_DESKTOP_DIR/desktop.db" "SELECT v FROM settings WHERE k = 'onboardingV1'")" == true ]]; }
wait_for 10 "Not now did not record the welcome" onboarded
grep -q "\[lifecycle\] all windows closed; continuing in the tray" "$work/app.err" || fail "closing the last window was not logged"
kill -0 "$app_pid" 2>/dev/null || fail "the application ended with its last window"

stage "the tray"
# The tray on the StatusNotifier host: its menu, and clicks that open windows.
for ((i = 0; i < 200; i++)); do watch_cmd items | grep '^ITEM ' >/dev/null && break; sleep 0.1; done
watch_cmd items | grep '^ITEM ' >/dev/null || fail "the tray did not register with the StatusNotifier host"
wait_for 10 "the tray menu has no About entry" menu_has "About Tolvane…"
wait_for 10 "the tray menu has no Quit entry" menu_has "Quit Tolvane"
# Copy puts the daemon's endpoint id on the X clipboard.
if $daemon_up; then
  menu_enabled() { watch_cmd menu | grep "^ENTRY [0-9]* 1 $1\$" >/dev/null; }
  wait_for 20 "the tray's Copy Endpoint ID is not enabled" menu_enabled "Copy Endpoint ID"
  click "Copy Endpoint ID" || fail "Copy Endpoint ID could not be clicked"
  copied() { [[ "$(timeout 5 xclip -o -selection clipboard 2>/dev/null)" == "$endpoint_id" ]]; }
  wait_for 10 "Copy did not put the endpoint id on the clipboard" copied
fi
click "Welcome to Tolvane…" || fail "Welcome could not be clicked"
wait_for "$window_limit" "the tray did not open the welcome window" window_open "Welcome to Tolvane"
# "Add your first workspace" asks the host for the set-up window.
click_until "$window_limit" "the welcome page did not open the set-up window" "$(window_id "Welcome to Tolvane")" \
  783 648 window_open "Tolvane · Add a workspace"

stage "onboarding"
# Onboarding through the set-up page and the system's folder chooser: choose the project folder (the
# chooser is answered by its own location entry), trust it, initialize; the workspace's npm service
# starts and shows in the tray.
project=$work/home/project
cp -r "$fixture" "$project"
project=$(readlink -f "$project")
setup_window=$(window_id "Tolvane · Add a workspace")
page_painted() {  # window: the page has drawn more than its background
  import -window "$1" "$work/window.png" 2>/dev/null &&
    (($(convert "$work/window.png" -format %k info:) >= min_colours))
}
wait_for "$window_limit" "the set-up page did not paint" page_painted "$setup_window"
app_windows() { xdotool search --onlyvisible --class tolvane 2>/dev/null | sort; }
before=$(app_windows)
chooser=""
chooser_open() {
  chooser=$(comm -13 <(echo "$before") <(app_windows) | head -n1)
  [[ -n "$chooser" ]]
}
# The page ignores clicks while its chooser is open, so a repeated click opens no second one.
click_until "$window_limit" "Choose folder did not open the folder chooser" "$setup_window" 647 276 chooser_open
sleep 1  # the chooser takes keys once it is mapped and focused
xdotool windowfocus --sync "$chooser"
xdotool key --clearmodifiers ctrl+l
xdotool type --delay 20 "$project/"
xdotool key Return  # goes into the folder
sleep 1
xdotool key Return  # selects it
chooser_gone() { ! xdotool getwindowname "$chooser" >/dev/null 2>&1 || ! app_windows | grep -qx "$chooser"; }
wait_for "$window_limit" "the folder chooser did not close" chooser_gone
import -window "$setup_window" "$work/setup-chosen.png"
xdotool mousemove --window "$setup_window" 42 612 click 1
sleep 0.5
xdotool mousemove --window "$setup_window" 634 697 click 1
ws_id=""
workspace_added() {
  ws_id=$(sqlite3 "$TOLVANE_DESKTOP_DIR/desktop.db" "SELECT k FROM workspaces WHERE json_extract(v, '\$.root') = '$project'")
  [[ -n "$ws_id" ]]
}
wait_for "$service_limit" "onboarding did not add the chosen folder as a workspace" workspace_added
wait_for "$window_limit" "onboarding did not open the service's log window" window_open "Tolvane · Startup log · .*"
click "About Tolvane…" || fail "About could not be clicked"
wait_for "$window_limit" "About did not open its window" window_open "About Tolvane"

service_running() { api GET /built-in/v1/services | grep -q '"status":"running"'; }
wait_for "$service_limit" "the service did not run" service_running
old_pids=$(service_pids)
[[ -n "$old_pids" ]] || fail "no service process"
wait_for 20 "the tray does not show the running service" menu_has "Stop .*project"

stage "killing the application"
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
for pid in $old_pids; do kill -0 "$pid" 2>/dev/null || fail "the service died with the application"; done

stage "second run"
# ---- Second run: nothing lost, the orphan reclaimed ------------------------------------------------------
start_app run2.out run2.err
api GET /built-in/v1/services | grep -q "\"workspaceId\":\"$ws_id\"" || fail "the service row is gone"
api GET /built-in/v1/status | grep -q "$project" || fail "the workspace is gone"
orphans_gone() { for pid in $old_pids; do kill -0 "$pid" 2>/dev/null && return 1; done; return 0; }
wait_for "$service_limit" "the orphaned service tree was not reclaimed" orphans_gone
wait_for "$service_limit" "the service did not run again" service_running
new_pids=$(service_pids)
[[ -n "$new_pids" ]] || fail "no service process after the restart"

for ((i = 0; i < 200; i++)); do watch_cmd items | grep '^ITEM ' >/dev/null && menu_has "Quit Tolvane" && break; sleep 0.1; done
click "Quit Tolvane" || fail "Quit could not be clicked"
wait_exit "$app_pid"
for pid in $new_pids; do kill -0 "$pid" 2>/dev/null && fail "Quit left the service running"; done
lifecycle=$(grep '^\[lifecycle\]' "$work/run2.err" | grep -v 'all windows closed')
expected=$'[lifecycle] quit requested from tray\n[lifecycle] exit requested code=Some(0) windows='
[[ "$lifecycle" == "$expected"*$'\n[lifecycle] exit' ]] || fail "the exit sequence was: $lifecycle"

stage "third run"
# ---- Third run: SIGTERM quits ----------------------------------------------------------------------------
start_app run3.out run3.err
kill -TERM "$app_pid"
wait_exit "$app_pid"
grep -q "\[lifecycle\] quit requested by SIGTERM" "$work/run3.err" || fail "SIGTERM did not take the Quit path"
grep -q "\[lifecycle\] exit$" "$work/run3.err" || fail "no exit event after SIGTERM"

echo "PASS: ready line, runtime.json, welcome window, handover, data-folder lock, tray over D-Bus, onboarding" \
  "through the folder chooser, service kept" \
  "across kill -9 and reclaimed, tray Quit, SIGTERM"
