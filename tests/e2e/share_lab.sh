# shellcheck shell=bash
# The sharing lab: the NAT lab's namespaces with the fixtures on the public segment (relay with its
# address-discovery service, DNS server with its record relay, a test CA trusted through SSL_CERT_FILE,
# the account service under the product's own name), the desktop
# application in a home on that home's own Xvfb display, D-Bus session and keyring (A always, B for the
# deep-link scenarios), tolvaned as B otherwise, and a headless Chromium beside B, driven line by line.
#
# Source it after setting APP TOLVANED RELAY_SERVER DNS_SERVER LAB FIXTURE WORK [ACCOUNT_SERVICE], then:
#   lab_up KIND_A KIND_B; start_fixtures [--no-records]; start_a; share_workspace;
#   start_b [FLAGS] | start_app b; start_browser; ask "open URL" ...
# Everything stops with lab_down (installed as the EXIT trap by lab_up).

# shellcheck source=http_answer.sh
source "$(dirname "${BASH_SOURCE[0]}")/http_answer.sh"

PREFIX="sh$$"
PREFIX=${PREFIX:0:8}
readonly PUB_IP=10.99.0.1
START_LIMIT=${START_LIMIT:-90}    # seconds for the application's ready line and its daemon
readonly SERVICE_LIMIT=90   # seconds for the workspace's npm service to run

cannot() {
  if [[ "${CI:-}" == true ]]; then echo "FAIL: $*"; exit 1; fi
  echo "SKIP: $*"
  exit 77
}

check_tools() {
  [[ $(id -u) -eq 0 ]] || cannot "network namespaces need root"
  local tool missing=()
  for tool in ip nft curl python3 openssl xdotool import node npm Xvfb dbus-daemon gnome-keyring-daemon cmp sha256sum; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  ((${#missing[@]} == 0)) || cannot "missing ${missing[*]}"
  [[ -x "${TOLVANE_CHROMIUM:-/usr/bin/chromium}" ]] || cannot "chromium is missing"
  [[ -f "$(dirname "${BASH_SOURCE[0]}")/../ui/node_modules/playwright-core/package.json" ]] ||
    cannot "tests/ui/node_modules is missing (scripts/install-deps)"
}

BG_PIDS=()
APP_PIDS=()  # every start of the application
# A's workspace folder, once share_workspace made it; never taken from the environment.
PROJECT=""
# spawned PID: a background process of the lab, stopped by lab_down. Disowned, so that its end by a
# signal prints no job notice.
spawned() { BG_PIDS+=("$1"); disown "$1"; }

running() { local state; state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) && [[ "$state" != Z ]]; }
ended() { ! running "$1"; }

lab_down() {
  local p i
  step "stopping the lab"
  { exec 5>&- 6<&-; } 2>/dev/null || true
  # What the lab started, and what that started in turn (the services, what the session buses started
  # on demand): every process in the lab's own namespaces.
  local started=("${BG_PIDS[@]}" "${APP_PIDS[@]}")
  started+=($("$LAB" pids "$PREFIX" 2>/dev/null))
  for p in "${started[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for p in "${started[@]}"; do
    for ((i = 0; i < 50; i++)); do running "$p" || break; sleep 0.05; done
  done
  step "processes stopped"
  "$LAB" down "$PREFIX" 2>/dev/null || true
  step "lab down"
}

fail() {
  echo "FAIL: $*"
  local f
  for f in "$WORK"/*.err "$WORK"/*.out; do
    [[ -s "$f" ]] && { echo "--- $f"; tail -n 25 "$f"; }
  done
  exit 1
}

# wait_for SECONDS WHAT COMMAND...: runs COMMAND every 0.1 s until it succeeds, or fails with WHAT.
wait_for() {
  local limit=$1 what=$2 deadline
  shift 2
  deadline=$(($(now_ms) + limit * 1000))
  while (($(now_ms) < deadline)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@" && return 0
  fail "$what within ${limit}s"
}

in_ns() { local node=$1; shift; "$LAB" exec "$PREFIX" "$node" "$@"; }
# Background commands name the lab directly, not through in_ns: a simple command started with & is
# the process itself ($! is its pid, nat-lab execs it), while a function would run in a subshell.

now_ms() { date +%s%3N; }
STARTED_MS=$(now_ms)
# stamp: seconds of the day of a log line's time stamp, read on standard input.
stamp() { sed -E 's/^[0-9-]+T([0-9]+):([0-9]+):([0-9.]+)Z.*/\1 \2 \3/' | awk '{ printf "%.3f\n", $1 * 3600 + $2 * 60 + $3 }'; }
# step WHAT: a progress line with the seconds since the start.
step() { awk -v ms=$(($(now_ms) - STARTED_MS)) -v what="$*" 'BEGIN { printf "[%5.1fs] %s\n", ms / 1000, what }'; }

lab_up() {
  rm -rf "$WORK"
  mkdir -p "$WORK"
  "$LAB" up "$PREFIX" "$1" "$2" >"$WORK/lab.out" 2>&1 || { "$LAB" down "$PREFIX"; cannot "cannot build the NAT lab"; }
  trap lab_down EXIT
}

# second_word PATTERN FILE: the second word of FILE's first line matching PATTERN, once there is one.
second_word() {
  local word="" i
  for ((i = 0; i < 200; i++)); do
    word=$(awk -v p="$1" '$0 ~ p {print $2; exit}' "$2" 2>/dev/null || true)
    [[ -n "$word" ]] && break
    sleep 0.05
  done
  echo "$word"
}

# lab_pki: a test CA and the relay's certificate for its public address; the devices trust the CA
# through SSL_CERT_FILE.
lab_pki() {
  local dir=$WORK/pki
  mkdir -p "$dir"
  printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$PUB_IP" >"$dir/ext.cnf"
  (
    cd "$dir" &&
      openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Lab CA' \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
      openssl req -newkey rsa:2048 -nodes -keyout relay.key -out relay.csr -subj "/CN=$PUB_IP" &&
      openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out relay.pem -days 2 -extfile ext.cnf
  ) >"$WORK/pki.log" 2>&1 || fail "openssl could not make the lab's certificates"
  export SSL_CERT_FILE=$dir/ca.pem
}

# start_accounts: the account service fixture on the public segment, port 443, under the product's own
# name, which the homes resolve to it through their hosts files; its certificate for that name comes from
# the lab's CA. Each code it sends is written to WORK/accounts.out.
readonly WEB_DOMAIN=tolvane.dev
start_accounts() {
  local dir=$WORK/pki
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$WEB_DOMAIN" >"$dir/web.cnf"
  (
    cd "$dir" &&
      openssl req -newkey rsa:2048 -nodes -keyout web.key -out web.csr -subj "/CN=$WEB_DOMAIN" &&
      openssl x509 -req -in web.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out web.pem -days 2 -extfile web.cnf
  ) >>"$WORK/pki.log" 2>&1 || fail "openssl could not make the account service's certificate"
  "$LAB" exec "$PREFIX" pub "$ACCOUNT_SERVICE" --address "$PUB_IP" --port 443 --cert "$dir/web.pem" \
    --key "$dir/web.key" >"$WORK/accounts.out" 2>"$WORK/accounts.err" &
  spawned $!
  [[ -n "$(second_word ACCOUNT_SERVICE_URL "$WORK/accounts.out")" ]] || fail "the account service fixture did not start"
  "$LAB" names "$PREFIX" "$LAB_DNS" "$PUB_IP" "$WEB_DOMAIN"
}

# sign_in_a EMAIL: A's user signs in as a person would: the built-in API opens the sign-in window, the
# address is typed into it, then the code the account service sent.
sign_in_a() {
  local email=$1 title="Sign in · Tolvane" win code
  a_api POST /built-in/v1/account/request '{"action":"login"}' >/dev/null || fail "A did not open its sign-in window"
  # X clients run in the home's namespace: there they reach its Xvfb by its abstract socket. Elsewhere
  # they would fall back to the socket file of that display number, which servers in other namespaces share.
  on_a() { "$LAB" exec "$PREFIX" a env DISPLAY="$A_DISPLAY" "$@"; }
  login_window() { on_a xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1; }
  login_shown() { [[ -n "$(login_window)" ]]; }
  wait_for 30 "A showed no sign-in window" login_shown
  # The e-mail field has the focus once the page's script has run.
  sleep 2
  win=$(login_window)
  on_a xdotool windowfocus --sync "$win" 2>/dev/null || true
  on_a xdotool type --delay 20 "$email"
  on_a xdotool key Return
  code_sent() { code=$(awk -v e="$email" '$1 == "CODE" && $2 == e {print $3}' "$WORK/accounts.out" | tail -n1); [[ -n "$code" ]]; }
  wait_for 20 "the account service sent no code to $email" code_sent
  step "the code for $email is out"
  # The code field takes the focus when the code has been sent.
  sleep 1
  on_a import -window "$win" "$WORK/sign-in.png" 2>/dev/null || true
  on_a xdotool type --delay 20 "$code"
  on_a xdotool key Return
  signed_in() { a_api GET /built-in/v1/account/session 2>/dev/null | grep -qF "\"email\":\"$email\""; }
  wait_for 20 "A's session does not show $email" signed_in
}

# start_relay_fixture [PORT]: the relay on the public segment, with its address-discovery service on the
# default port; a restart takes the same port.
start_relay_fixture() {
  "$LAB" exec "$PREFIX" pub "$RELAY_SERVER" --address "$PUB_IP" --http-port "${1:-0}" --https-port 0 \
    --cert "$WORK/pki/relay.pem" --key "$WORK/pki/relay.key" >"$WORK/relay.out" 2>>"$WORK/relay.err" &
  RELAY_PID=$!
  spawned "$RELAY_PID"
  RELAY_PORT=$(second_word RELAY_SERVER_HTTP_PORT "$WORK/relay.out")
  [[ -n "$RELAY_PORT" ]] || fail "the relay fixture did not start"
}

# start_fixtures [--no-records]: the relay, and the DNS server with its record relay: the devices publish
# their records there and look each other up both through the record relay and through DNS, their
# /etc/resolv.conf naming that server (their only one). With --no-records neither runs and the devices
# have no name server at all.
LAB_DNS=-
start_fixtures() {
  lab_pki
  start_relay_fixture
  export TALN_RELAY_URLS="http://$PUB_IP:$RELAY_PORT"
  export TALN_DNS_ORIGIN="dns.test."
  # Only the lab's own addresses: a record relay at the discard port answers nothing.
  export TALN_PKARR_RELAY_URL="http://$PUB_IP:9/pkarr"
  LAB_DNS=-
  if [[ "${1:-}" != --no-records ]]; then
    "$LAB" exec "$PREFIX" pub "$DNS_SERVER" --address "$PUB_IP" --port 53 --record-relay --origin "$TALN_DNS_ORIGIN" \
      >"$WORK/dns.out" 2>"$WORK/dns.err" &
    spawned $!
    TALN_PKARR_RELAY_URL=$(second_word RECORD_RELAY_URL "$WORK/dns.out")
    [[ -n "$TALN_PKARR_RELAY_URL" ]] || fail "the DNS server fixture did not start"
    LAB_DNS=$PUB_IP
  fi
  "$LAB" names "$PREFIX" "$LAB_DNS"
  export NO_COLOR=1
}

# ---- Device A: the desktop application ------------------------------------------------------------------

# start_app NODE: the application in NODE's home (a or b), on that home's own Xvfb display and D-Bus
# session. Sets, for a (and likewise BAPP_ for b): A_PID, A_URL, A_TOKEN, A_ID, A_GW once its built-in API
# and its daemon are up; the application's launcher is WORK/NODE/launch.sh (arguments go to the program).
start_app() {
  local node=$1 var dir=$WORK/$1
  var=$([[ $1 == a ]] && echo A || echo BAPP)
  local display_var=${var}_DISPLAY bus_var=${var}_BUS
  mkdir -p "$dir/home" "$dir/run"
  chmod 700 "$dir/run"
  # The desktop session outlives the application, as a user's does: one display, one D-Bus session bus
  # and one keyring for every start.
  if [[ -z "${!display_var:-}" ]]; then
    # -noreset: the servers of both homes, in their own network namespaces, share one display number
    # and so one socket file; a server that resets after a crash of its only client would re-create the
    # file the other removed and leave the restarted application waiting for its connection reply.
    "$LAB" exec "$PREFIX" "$node" Xvfb -noreset -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$dir.display" \
      >/dev/null 2>"$dir.xvfb.log" &
    spawned $!
    wait_for 10 "Xvfb gave no display" test -s "$dir.display"
    printf -v "$display_var" ':%s' "$(head -n1 "$dir.display")"
    HOME=$dir/home XDG_RUNTIME_DIR=$dir/run "$LAB" exec "$PREFIX" "$node" dbus-daemon --session --nofork \
      --print-address=3 3>"$dir.bus" >/dev/null 2>"$dir.bus.err" &
    spawned $!
    wait_for 10 "the session bus did not start" test -s "$dir.bus"
    printf -v "$bus_var" '%s' "$(head -n1 "$dir.bus")"
    printf e2e | HOME=$dir/home XDG_RUNTIME_DIR=$dir/run DBUS_SESSION_BUS_ADDRESS=${!bus_var} \
      "$LAB" exec "$PREFIX" "$node" gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null \
      2>"$dir.keyring.err" &
    spawned $!
  fi
  # Links the application opens land in a file instead of a desktop browser.
  mkdir -p "$dir/bin"
  printf '#!/bin/sh\necho "$1" >>%s\n' "$dir/opened" >"$dir/bin/xdg-open"
  chmod +x "$dir/bin/xdg-open"
  cat >"$dir/launch.sh" <<EOF
export HOME=$dir/home XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/home/.config PATH=$dir/bin:\$PATH
export XDG_DATA_HOME=$dir/home/.local/share XDG_CACHE_HOME=$dir/home/.cache DBUS_SESSION_BUS_ADDRESS=${!bus_var}
export TOLVANE_DESKTOP_DIR=$dir/data GDK_BACKEND=x11 NO_AT_BRIDGE=1 DISPLAY=${!display_var}
export GIT_CEILING_DIRECTORIES=$WORK
unset WAYLAND_DISPLAY TOLVANE_BUILTIN_PORT
[ \$# -eq 0 ] && echo \$\$ >$dir/pid
exec "$APP" "\$@"
EOF
  rm -f "$dir/pid" "$dir/data/runtime.json"
  "$LAB" exec "$PREFIX" "$node" bash "$dir/launch.sh" >"$dir.out" 2>>"$dir.err" &
  spawned $!
  wait_for 10 "the launcher in $node did not start" test -s "$dir/pid"
  local pid
  pid=$(cat "$dir/pid")
  APP_PIDS+=("$pid")
  printf -v "${var}_PID" '%s' "$pid"
  local runtime=$dir/data/runtime.json
  app_ready() {
    grep -q '^TOLVANE_BUILTIN_READY ' "$dir.out" && [[ -s "$runtime" ]] && grep -q "\"pid\": $pid" "$runtime" &&
      ! grep -q '"daemon": null' "$runtime" && grep -q '"endpointId"' "$runtime"
  }
  wait_for "$START_LIMIT" "the application in $node did not start with its daemon" app_ready
  step "the application in $node is up"
  printf -v "${var}_URL" '%s' "$(sed -n 's/^TOLVANE_BUILTIN_READY //p' "$dir.out" | tail -n1)"
  printf -v "${var}_TOKEN" '%s' "$(json_field "$runtime" builtinToken)"
  printf -v "${var}_ID" '%s' "$(json_field "$runtime" daemon.endpointId)"
  printf -v "${var}_GW" '%s' "$(json_field "$runtime" daemon.gatewayUrl)"
  local id_var=${var}_ID
  [[ "${!id_var}" =~ ^[0-9a-f]{64}$ ]] || fail "the endpoint id in $node reads '${!id_var}'"
}
start_a() { start_app a; }

# json_field FILE DOTTED.PATH (FILE - reads standard input)
json_field() {
  python3 -c '
import json, sys
doc = json.load(sys.stdin if sys.argv[1] == "-" else open(sys.argv[1]))
for key in sys.argv[2].split("."):
    doc = doc[int(key)] if isinstance(doc, list) else doc[key]
print(doc if not isinstance(doc, bool) else str(doc).lower())
' "$1" "$2"
}

# a_api METHOD PATH [BODY]: A's built-in API, from inside A's home; a failed call writes its answer to
# standard error. Each call's start (since the lab's) and length go to api.log: a slow lab shows there
# whether the time went to the calls or around them.
a_api() {
  local began status=0
  began=$(now_ms)
  http_answer "A's $1 $2" in_ns a curl -sS -w '\n%{http_code}' -X "$1" -H "x-tolvane-builtin-token: $A_TOKEN" \
    -H 'content-type: application/json' ${3:+--data "$3"} "$A_URL$2" || status=$?
  echo "$(((began - STARTED_MS))) ms +$(($(now_ms) - began)) ms $1 $2 -> $status" >>"$WORK/api.log"
  return "$status"
}

# share_workspace: the fixture project becomes A's workspace, and its service runs (exposed). Sets
# PROJECT, WS_ID and WORKHASH.
share_workspace() {
  PROJECT=$WORK/a/home/project
  cp -r "$FIXTURE" "$PROJECT"
  PROJECT=$(readlink -f "$PROJECT")
  local added
  added=$(a_api POST /built-in/v1/workspaces "{\"path\":\"$PROJECT\"}") || fail "A did not add the workspace"
  WS_ID=$(json_field - workspace.id <<<"$added")
  a_api POST /built-in/v1/services/start "{\"workspaceId\":\"$WS_ID\",\"wait\":true}" >"$WORK/service.json" ||
    fail "A did not start the workspace's service"
  wait_for "$SERVICE_LIMIT" "A's service did not run" service_running
  step "A's service runs"
  WORKHASH=$(a_api GET /built-in/v1/services | python3 -c '
import json, sys
doc = json.load(sys.stdin)
services = doc["services"] if isinstance(doc, dict) else doc
print(services[0]["workdirHash"])')
  [[ "$WORKHASH" =~ ^[0-9a-f]{16}$ ]] || fail "the service's workdir hash reads '$WORKHASH'"
}

service_running() { a_api GET /built-in/v1/services 2>/dev/null | grep -q '"status":"running"'; }

# The service's processes: every process in A's home working in the project folder (npm and its node
# server).
service_pids() {
  [[ -n "$PROJECT" ]] || return 0
  local pid
  for pid in $("$LAB" pids "$PREFIX" a); do
    [[ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" == "$PROJECT" ]] && echo "$pid"
  done
  return 0
}
# The dev server itself (node server.js), without the npm process that runs it.
dev_server_pids() {
  local pid
  for pid in $(service_pids); do
    tr '\0' ' ' 2>/dev/null </proc/$pid/cmdline | grep -q 'server\.js' && echo "$pid"
  done
  return 0
}
kill_service_tree() { local p; for p in $(service_pids); do kill -9 "$p" 2>/dev/null || true; done; }

# ---- Device B: tolvaned and the browser ----------------------------------------------------------------

# start_b [FLAGS...]: tolvaned in B's home; sets B_PID, B_API, B_GW, B_TOKEN.
start_b() {
  local dir=$WORK/b
  mkdir -p "$dir"
  : >"$WORK/b.out"
  "$LAB" exec "$PREFIX" b "$TOLVANED" --dir "$dir" "$@" >"$WORK/b.out" 2>>"$WORK/b.err" &
  B_PID=$!
  spawned "$B_PID"
  local line
  b_ready() { line=$(grep -m1 '^READY ' "$WORK/b.out" 2>/dev/null) && [[ -n "$line" ]]; }
  wait_for 30 "B printed no READY line" b_ready
  local _ id
  read -r _ id B_API B_GW <<<"$line"
  B_TOKEN=$(tr -d '\n' <"$dir/control-token")
  step "B is up"
}

b_control() {  # METHOD PATH
  http_answer "B's $1 $2" in_ns b curl -sS -w '\n%{http_code}' -X "$1" -H "Authorization: Bearer $B_TOKEN" \
    "http://127.0.0.1:$B_API/built-in/v1/daemon$2"
}

# b_path_kind: "direct" or "relay" for B's selected path to A, "none" without one.
b_path_kind() {
  b_control GET /connections 2>/dev/null | python3 -c '
import json, sys
want = sys.argv[1]
for c in json.load(sys.stdin).get("connections", []):
    if c.get("endpointId") != want: continue
    for p in c.get("paths", []):
        if p.get("selected"):
            print("relay" if p.get("relay") else "direct"); sys.exit()
print("none")' "$A_ID"
}

# What B logs when it selects a direct path.
readonly DIRECT_SELECTED='path selected.*network_path=(ip|Ip|[0-9])'

# relay_to_direct: B's time from its connection to the first direct path it selected, or "none".
relay_to_direct() {
  local connected switched
  connected=$(grep -m1 'conn::connected' "$WORK/b.err" | stamp)
  switched=$(grep -m1 -E "$DIRECT_SELECTED" "$WORK/b.err" | stamp)
  if [[ -z "$connected" || -z "$switched" ]]; then echo none; return; fi
  awk -v a="$connected" -v b="$switched" 'BEGIN { printf "%d\n", (b - a) * 1000 }'
}

# wait_for_direct BEGAN_MS: polls B's selected path for up to 20 s until it is direct; sets saw_relay
# (true once it was seen on the relay) and direct_ms (ms from BEGAN_MS to direct, empty if never).
wait_for_direct() {
  local began=$1 kind
  saw_relay=false
  direct_ms=""
  while (($(now_ms) - began < 20000)); do
    kind=$(b_path_kind)
    [[ "$kind" == relay ]] && saw_relay=true
    if [[ "$kind" == direct ]]; then direct_ms=$(($(now_ms) - began)); break; fi
    sleep 0.05
  done
}

# start_browser: Chromium in B's home on fds 5 (commands) and 6 (answers).
start_browser() {
  mkfifo "$WORK/browser.in" "$WORK/browser.outp"
  "$LAB" exec "$PREFIX" b node "$(dirname "${BASH_SOURCE[0]}")/browser.mjs" <"$WORK/browser.in" >"$WORK/browser.outp" 2>"$WORK/browser.err" &
  spawned $!
  exec 5>"$WORK/browser.in" 6<"$WORK/browser.outp"
  local line
  read -r -t 30 line <&6 || fail "the browser did not start"
  [[ "$line" == BROWSER_READY ]] || fail "the browser said: $line"
}

# ask COMMAND: one browser command; its answer in ANSWER, false unless it begins with OK.
ask() {
  echo "$1" >&5
  ANSWER=""
  read -r -t 60 ANSWER <&6 || { ANSWER="ERROR no answer"; return 1; }
  [[ "$ANSWER" == OK* ]]
}

page_url() { echo "http://127.0.0.1:$B_GW/$A_ID/$WORKHASH/${1:-page}"; }

# open_page: loads the page through B's gateway and waits for its WebSocket; prints the time to first byte.
open_page() {
  ask "open $(page_url)" || fail "the page did not load through B's gateway: $ANSWER"
  local _ status ttfb
  read -r _ status ttfb <<<"$ANSWER"
  [[ "$status" == 200 ]] || fail "the page answered $status"
  echo "   time to first byte of the page: ${ttfb} ms"
  ask live || fail "the page's WebSocket did not open through the tunnel: $ANSWER"
}

# page_serves: the page comes through B's gateway with 200 (curl in B's home; no browser state touched).
page_serves() {
  [[ "$(in_ns b curl -s -o /dev/null -m 10 -w '%{http_code}' "$(page_url)")" == 200 ]]
}

# edit_and_reload: a file of A's workspace changes; the page receives one more reload message.
edit_and_reload() {
  ask count || fail "the page cannot be read: $ANSWER"
  local seen=${ANSWER#OK }
  echo "edit $(now_ms)" >"$PROJECT/watched/file.txt"
  ask "reloads $((seen + 1))" || fail "the reload message did not arrive over the WebSocket: $ANSWER"
}
