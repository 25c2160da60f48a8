#!/usr/bin/env bash
# Two headless daemons (tolvaned) on loopback with the relay and record relay fixtures, in a network
# namespace of their own. B knows A by its id alone and finds A's relay through the record relay.
#
# A serves a local HTTP server through PUT "/routes"; B pins A by label, reads A's manifest through
# GET "/peers/:label/manifest" and fetches A's service through B's gateway with curl, byte for byte;
# GET "/status" shows the connection and the direct addresses B advertises, "/connections" its paths.
# SIGTERM, and the end of standard input under --watch-stdin, give exit 0 within 6 s. A daemon killed
# with SIGKILL in the middle of pins and started again keeps its key and every pin it acknowledged, and
# its peer database passes PRAGMA integrity_check.
#
# Usage: daemon_loopback.sh TOLVANED RELAY_SERVER RECORD_RELAY WORK_DIR
# Without curl, python3 or sqlite3 it skips (exit 77), or fails when CI=true.
set -euo pipefail

TOLVANED=$1
RELAY_SERVER=$2
RECORD_RELAY=$3
work=$4
readonly exit_limit=6
source "$(dirname "$0")/daemon_common.sh"

require_tools curl python3 sqlite3 unshare ip cmp openssl od
enter_private_network "$@"

rm -rf "$work"
mkdir -p "$work/site"
daemon_check_frame

start_relay "$work"
start_record_relay "$work"

# A's local service: a file of random bytes behind a plain HTTP server.
head -c 3000000 /dev/urandom >"$work/site/blob.bin"
start_site "$work/site" || fail "the local HTTP server did not start"

start_daemon A "$work" --no-discovery || fail "A did not start"
pids+=("$A_PID")
start_daemon B "$work" --no-discovery || fail "B did not start"
pids+=("$B_PID")
echo "A $A_ID api $A_API gateway $A_GW"
echo "B $B_ID api $B_API gateway $B_GW"

# The control API answers nothing without the token.
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$A_API/built-in/v1/daemon/health")
[[ "$status" == 401 ]] || fail "a request without the token got $status"

workhash=c0ffee00d1a2b3c4
routes=$(control A PUT /routes "{\"routes\":[{\"workdir\":\"$workhash\",\"base\":\"http://127.0.0.1:$SITE_PORT\",\"serviceId\":\"site\"}]}")
expect_in "$routes" '"ok":true' "PUT /routes on A"

pin=$(control B PUT "/peers/$A_ID")
expect_in "$pin" "\"endpointId\":\"$A_ID\"" "B pins A"
# Pinned, A is known by a short label too.
label=${A_ID:0:12}
manifest=$(control B GET "/peers/$label/manifest")
expect_in "$manifest" '"online":true' "A's manifest through B"
expect_in "$manifest" "\"workhash\":\"${workhash:0:10}\"" "A's manifest through B"

curl -sS -o "$work/fetched.bin" "http://127.0.0.1:$B_GW/$A_ID/$workhash/blob.bin" || fail "the gateway fetch failed"
cmp "$work/site/blob.bin" "$work/fetched.bin" || fail "the service's bytes differ through B's gateway"

status_b=$(control B GET /status)
expect_in "$status_b" '"pooledConnections":1' "B's status"
# Bound to the wildcard, a daemon advertises its direct addresses (in this namespace the loopback ones,
# with its port), not its relay alone.
expect_in "$status_b" '"direct":["127.0.0.1:' "B's advertised direct addresses"
connections=$(control B GET /connections)
expect_in "$connections" "\"endpointId\":\"$A_ID\"" "B's connections"
expect_in "$connections" '"remote":' "B's connection paths"
echo "connections: $connections"

# SIGTERM: the closing sequence and exit 0 within the limit.
kill -TERM "$A_PID"
wait_exit "$A_PID" "$exit_limit"
code=$EXIT_CODE
[[ "$code" == 0 ]] || fail "A after SIGTERM: $code"

# The end of standard input under --watch-stdin does the same.
mkfifo "$work/stdin"
exec 7<>"$work/stdin"
# C must not hold the writing end itself (7>&-), or its input never ends.
start_daemon C "$work" --no-discovery --watch-stdin <"$work/stdin" 7>&- || fail "C did not start"
pids+=("$C_PID")
sleep 1
alive "$C_PID" || fail "C stopped while its input was still open"
exec 7>&-
wait_exit "$C_PID" "$exit_limit"
code=$EXIT_CODE
[[ "$code" == 0 ]] || fail "C after the end of its input: $code"

# SIGKILL in the middle of pins: what was acknowledged, and the key, survive; the database is whole.
: >"$work/acked"
# Endpoint ids must be real public keys.
for n in $(seq 1 60); do
  openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout -outform DER 2>/dev/null | tail -c 32 |
    od -An -tx1 -v | tr -d ' \n'
  echo
done >"$work/ids"
(
  while read -r id; do
    out=$(control B PUT "/peers/$id" 2>/dev/null || true)
    [[ "$out" == *'"ok":true'* ]] && echo "$id" >>"$work/acked"
  done <"$work/ids"
) &
pinner=$!
sleep 1.5
kill -9 "$B_PID"
wait "$pinner" 2>/dev/null || true
old_id=$B_ID
start_daemon B "$work" --no-discovery || fail "B did not start again"
pids+=("$B_PID")
[[ "$B_ID" == "$old_id" ]] || fail "B's key changed across the kill: $old_id -> $B_ID"
peers=$(control B GET /peers)
expect_in "$peers" "\"endpointId\":\"$A_ID\"" "A still pinned on B"
acked=0
while read -r id; do
  acked=$((acked + 1))
  expect_in "$peers" "\"endpointId\":\"$id\"" "an acknowledged pin after SIGKILL"
done <"$work/acked"
kill -TERM "$B_PID"
wait_exit "$B_PID" "$exit_limit"
code=$EXIT_CODE
[[ "$code" == 0 ]] || fail "B after SIGTERM: $code"
integrity=$(sqlite3 "$work/B/peers.db" 'PRAGMA integrity_check;')
[[ "$integrity" == ok ]] || fail "peer database: $integrity"
echo "PASS ($acked pins acknowledged before SIGKILL)"
