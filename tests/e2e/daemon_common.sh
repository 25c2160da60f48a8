# shellcheck shell=bash
# Helpers shared by the headless daemon's end-to-end test and its benchmark: the relay fixture and
# tolvaned processes on loopback, inside a network namespace of their own so that nothing leaves the
# machine (the endpoint's record publishing and default look-ups find no route there).
#
# Source it, then: start_relay DIR; start_daemon NAME DIR [FLAGS...]; control NAME METHOD PATH [BODY].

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

# start_daemon NAME DIR [FLAGS...]: tolvaned with its folder DIR/NAME; sets <NAME>_PID, <NAME>_ID,
# <NAME>_API, <NAME>_GW and <NAME>_TOKEN once its READY line is out (or fails after READY_LIMIT s).
start_daemon() {
  local name=$1 dir=$2
  shift 2
  mkdir -p "$dir/$name"
  : >"$dir/$name.out"
  # A keeper waits for the daemon and leaves its exit status where wait_exit finds it, even from a
  # command substitution (which cannot wait for its parent's children). Signals go to the daemon itself.
  local keeper_pid_file="$dir/$name.pid.$RANDOM"
  (
    "$TOLVANED" --dir "$dir/$name" "$@" >"$dir/$name.out" 2>>"$dir/$name.err" <&0 &
    echo $! >"$keeper_pid_file"
    status=0
    wait $! || status=$?
    echo "$status" >"$(daemon_status_file $!)"
  ) <&0 &
  local pid="" i
  for ((i = 0; i < 200; i++)); do
    pid=$(cat "$keeper_pid_file" 2>/dev/null || true)
    [[ -n "$pid" ]] && break
    sleep 0.01
  done
  rm -f "$keeper_pid_file"
  printf -v "${name}_PID" '%s' "$pid"
  local line=""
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

# daemon_status_file PID: where the keeper of a daemon started by start_daemon writes its exit status.
daemon_status_file() { echo "${TMPDIR:-/tmp}/tolvaned-exit.$1"; }

# wait_exit PID LIMIT: waits at most LIMIT seconds for a daemon of start_daemon to end; prints its exit
# status (128 + N after signal N), or "timeout".
wait_exit() {
  local pid=$1 limit=$2 i file
  file=$(daemon_status_file "$pid")
  for ((i = 0; i < limit * 20; i++)); do
    if [[ -s "$file" ]]; then
      cat "$file"
      rm -f "$file"
      return
    fi
    sleep 0.05
  done
  echo timeout
}

# alive PID: the process runs (an ended child that was not waited for yet does not count).
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != Z ]]
}
