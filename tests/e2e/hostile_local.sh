#!/usr/bin/env bash
# A hostile local user against two running daemons (tolvaned) with the relay and record relay fixtures,
# in a network namespace of their own. A backend that logs the exact bytes it receives sits behind a
# route on both daemons; A's gateway reaches it through A's own route and through B.
#
# Checked: the daemon folder and its files are owner-only although the daemons start under umask 000;
# then, on A's gateway and A's control API (hostile_local.py): request smuggling with "chunked, chunked",
# malformed chunk framing and out-of-range lengths refused with 400 at once and never forwarded; the Host
# rules of HTTP/1.1; no transfer coding on forwarded requests without a body and no field named in
# Connection passed on; and 1,000 idle connections held open (each opened again when closed) while fresh
# requests are still answered within 1 s. Last, 140,000 garbage datagrams in 10 s on A's UDP sockets: A
# gives its memory back (RSS within 10 MB of where it was) and still answers.
#
# Usage: hostile_local.sh TOLVANED RELAY_SERVER RECORD_RELAY WORK_DIR
# Without curl, python3 or unshare it skips (exit 77), or fails when CI=true.
set -euo pipefail

TOLVANED=$1
RELAY_SERVER=$2
RECORD_RELAY=$3
work=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/daemon_common.sh"

require_tools curl python3 unshare ip ss stat
enter_private_network "$@"

rm -rf "$work"
mkdir -p "$work"
daemon_check_frame

start_relay "$work"
start_record_relay "$work"

python3 "$here/hostile_local.py" backend "$work/backend.log" "$work/backend.port" >"$work/backend.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do
  [[ -s "$work/backend.port" ]] && break
  sleep 0.05
done
[[ -s "$work/backend.port" ]] || fail "the backend did not start"
backend_port=$(cat "$work/backend.port")

# Both daemons start under umask 000, in folders they create themselves.
saved_umask=$(umask)
umask 000
start_daemon A "$work" --no-discovery || fail "A did not start"
pids+=("$A_PID")
start_daemon B "$work" --no-discovery || fail "B did not start"
pids+=("$B_PID")
umask "$saved_umask"
echo "A $A_ID api $A_API gateway $A_GW"
echo "B $B_ID api $B_API gateway $B_GW"

mode() { stat -c '%a' "$1"; }
for name in A B; do
  [[ "$(mode "$work/$name")" == 700 ]] || fail "$name's folder has mode $(mode "$work/$name")"
  for file in secret control-token peers.db peers.db-wal peers.db-shm; do
    [[ ! -e "$work/$name/$file" || "$(mode "$work/$name/$file")" == 600 ]] ||
      fail "$name/$file has mode $(mode "$work/$name/$file")"
  done
  [[ -e "$work/$name/secret" && -e "$work/$name/peers.db" ]] || fail "$name has no key or peer database"
done
echo "ok   folders 0700, key, token and peer database 0600 under umask 000"

workhash=c0ffee00d1a2b3c4
route="{\"routes\":[{\"workdir\":\"$workhash\",\"base\":\"http://127.0.0.1:$backend_port\",\"serviceId\":\"backend\"}]}"
expect_in "$(control A PUT /routes "$route")" '"ok":true' "PUT /routes on A"
expect_in "$(control B PUT /routes "$route")" '"ok":true' "PUT /routes on B"
expect_in "$(control A PUT "/peers/$B_ID")" "\"endpointId\":\"$B_ID\"" "A pins B"
# The first request through B dials it; later probes then measure the gateway, not the dial.
curl -sS -o /dev/null "http://127.0.0.1:$A_GW/$B_ID/$workhash/warm-up" || fail "A's gateway does not reach B"

python3 "$here/hostile_local.py" probe "$A_GW" "$A_API" "$A_TOKEN" "/${A_ID:0:8}/${workhash:0:6}" \
  "/${B_ID:0:12}/${workhash:0:6}" "$work/backend.log" || fail "a probe failed"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
udp_ports=$(ss -Hulpn | awk -v pid="pid=$A_PID," 'index($0, pid) {n = split($4, a, ":"); print a[n]}' | sort -u)
[[ -n "$udp_ports" ]] || fail "A has no UDP socket"
before=$(rss "$A_PID")
# shellcheck disable=SC2086
python3 "$here/hostile_local.py" flood 10 14000 $udp_ports || fail "the flood did not run"
sleep 5
after=$(rss "$A_PID")
echo "A's RSS: $before kB before the flood, $after kB 5 s after it"
((after - before < 10 * 1024)) || fail "A kept $((after - before)) kB after the flood"
curl -sS -o /dev/null "http://127.0.0.1:$A_GW/$B_ID/$workhash/after-flood" || fail "A no longer reaches B after the flood"
echo "ok   140,000 garbage datagrams: memory given back, B still reached"

alive "$A_PID" || fail "A is gone"
alive "$B_PID" || fail "B is gone"
kill -TERM "$A_PID" "$B_PID"
wait_exit "$A_PID" 10
[[ "$EXIT_CODE" == 0 ]] || fail "A after SIGTERM: $EXIT_CODE"
wait_exit "$B_PID" 10
[[ "$EXIT_CODE" == 0 ]] || fail "B after SIGTERM: $EXIT_CODE"
echo "PASS"
