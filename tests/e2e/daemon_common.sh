# shellcheck shell=bash
# Helpers shared by the headless daemon's end-to-end test and its benchmark: the relay fixture and
# tolvaned processes on loopback, inside a network namespace of their own so that nothing leaves the
# machine (the endpoint's record publishing and default look-ups find no route there).
#
# Source it, then: [require_tools TOOL...;] [daemon_check_frame;] start_relay DIR; [start_record_relay DIR;] start_daemon NAME DIR [FLAGS...]; control NAME METHOD PATH [BODY].

# Ends the script unless every named program is installed: a skip (77) on a developer's machine, a
# failure under CI=true, where scripts/install-deps provides them all.
require_tools() {
  local tool missing=()
  for tool in "$@"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  ((${#missing[@]} == 0)) && return 0
  if [[ "${CI:-}" == "true" ]]; then echo "FAIL: missing ${missing[*]}"; exit 1; fi
  echo "SKIP: missing ${missing[*]}"
  exit 77
}

# The frame of a check against daemons: `pids` holds what the script starts, killed with the fixtures
# at exit; `fail` ends the check with the tail of every "$work"/*.err; `expect_in TEXT NEEDLE WHAT`.
daemon_check_frame() {
  pids=()
  trap end_daemon_check EXIT
}
end_daemon_check() {
  local p
  for p in "${pids[@]}" ${RELAY_PID:-} ${RECORD_RELAY_PID:-}; do kill -9 "$p" 2>/dev/null || true; done
}
fail() {
  echo "FAIL: $*"
  local f
  for f in "$work"/*.err; do echo "--- $f"; tail -15 "$f"; done
  exit 1
}
expect_in() {
  [[ "$1" == *"$2"* ]] || fail "$3: expected \"$2\" in: $1"
}

# Serves DIR over plain HTTP on a loopback port the system picks: the server's PID joins `pids` and its
# port is in SITE_PORT. Returns 1 when the server does not start.
start_site() {
  local dir=$1 i
  python3 -m http.server 0 --bind 127.0.0.1 --directory "$dir" >"$dir.out" 2>&1 &
  pids+=($!)
  SITE_PORT=""
  for ((i = 0; i < 100; i++)); do
    SITE_PORT=$(grep -o 'port [0-9]*' "$dir.out" 2>/dev/null | awk '{print $2}' | head -1 || true)
    [[ -n "$SITE_PORT" ]] && return 0
    sleep 0.05
  done
  return 1
}

# Re-runs the calling script inside a new network namespace with loopback up (we run as root).
enter_private_network() {
  if [[ -z "${TOLVANE_DAEMON_NETNS:-}" ]]; then
    if ! command -v unshare >/dev/null || ! unshare -n true 2>/dev/null; then
      if [[ "${CI:-}" == "true" ]]; then echo "FAIL: cannot create a network namespace"; exit 1; fi
      echo "SKIP: cannot create a network namespace"
      exit 77
    fi
    TOLVANE_DAEMON_NETNS=1 exec unshare -n bash "$0" "$@"
  fi
  ip link set lo up
}

# start_relay DIR: the relay fixture on 127.0.0.1; exports the relay settings for the daemons.
start_relay() {
  local dir=$1
  "$RELAY_SERVER" --address 127.0.0.1 --http-port 0 --qad-port 0 >"$dir/relay.out" 2>"$dir/relay.err" &
  RELAY_PID=$!
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q RELAY_SERVER_HTTP_PORT "$dir/relay.out" 2>/dev/null && break
    sleep 0.05
  done
  local port
  port=$(awk '/RELAY_SERVER_HTTP_PORT/ {print $2}' "$dir/relay.out")
  [[ -n "$port" ]] || { echo "FAIL: the relay fixture did not start"; cat "$dir/relay.err"; exit 1; }
  export TALN_RELAY_URLS="http://127.0.0.1:$port"
  export TALN_PKARR_RELAY_URL="http://127.0.0.1:9/pkarr"
  export TALN_DNS_ORIGIN="dns.test."
}

# start_record_relay DIR: the record relay fixture on 127.0.0.1; the daemons publish their records to it
# and look each other up there.
start_record_relay() {
  local dir=$1
  "$RECORD_RELAY" >"$dir/records.out" 2>"$dir/records.err" &
  RECORD_RELAY_PID=$!
  local i url=""
  for ((i = 0; i < 100; i++)); do
    # The output file is made by the started process, which may not have run yet: awk then fails.
    url=$(awk '/RECORD_RELAY_URL/ {print $2}' "$dir/records.out" 2>/dev/null || true)
    [[ -n "$url" ]] && break
    sleep 0.05
  done
  [[ -n "$url" ]] || { echo "FAIL: the record relay fixture did not start"; cat "$dir/records.err"; exit 1; }
  export TALN_PKARR_RELAY_URL="$url"
}

# start_daemon NAME DIR [FLAGS...]: tolvaned with its folder DIR/NAME; sets <NAME>_PID, <NAME>_ID,
# <NAME>_API, <NAME>_GW and <NAME>_TOKEN once its READY line is out (or fails after READY_LIMIT s).
start_daemon() {
  local name=$1 dir=$2
  shift 2
  # The daemon makes its own folder (owner-only, whatever the umask).
  mkdir -p "$dir"
  : >"$dir/$name.out"
  # Standard input passed on explicitly: a command started with & otherwise reads from /dev/null.
  "$TOLVANED" --dir "$dir/$name" "$@" >"$dir/$name.out" 2>>"$dir/$name.err" <&0 &
  local pid=$!
  printf -v "${name}_PID" '%s' "$pid"
  local i line=""
  for ((i = 0; i < ${READY_LIMIT:-30} * 20; i++)); do
    line=$(grep -m1 '^READY ' "$dir/$name.out" 2>/dev/null || true)
    [[ -n "$line" ]] && break
    alive "$pid" || break
    sleep 0.05
  done
  [[ -n "$line" ]] || { echo "FAIL: $name printed no READY line"; tail -20 "$dir/$name.err"; return 1; }
  local _ id api gw
  read -r _ id api gw <<<"$line"
  printf -v "${name}_ID" '%s' "$id"
  printf -v "${name}_API" '%s' "$api"
  printf -v "${name}_GW" '%s' "$gw"
  printf -v "${name}_TOKEN" '%s' "$(tr -d '\n' <"$dir/$name/control-token")"
}

# control NAME METHOD PATH [BODY]: a control request with NAME's token; prints the body.
control() {
  local name=$1 method=$2 path=$3 body=${4:-}
  local api_var="${name}_API" token_var="${name}_TOKEN"
  local args=(-sS -X "$method" -H "Authorization: Bearer ${!token_var}")
  [[ -n "$body" ]] && args+=(-H "Content-Type: application/json" --data "$body")
  curl "${args[@]}" "http://127.0.0.1:${!api_var}/built-in/v1/daemon$path"
}

# wait_exit PID LIMIT: waits at most LIMIT seconds for PID to end; sets EXIT_CODE to its status, or to
# "timeout". Not inside $(...): a subshell cannot collect the exit status of its parent's child.
wait_exit() {
  local pid=$1 limit=$2 i
  EXIT_CODE=0
  for ((i = 0; i < limit * 20; i++)); do
    if ! alive "$pid"; then
      wait "$pid" || EXIT_CODE=$?
      return
    fi
    sleep 0.05
  done
  EXIT_CODE=timeout
}

# alive PID: the process runs (an ended child that was not waited for yet does not count).
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != Z ]]
}
