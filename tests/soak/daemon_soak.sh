#!/usr/bin/env bash
# The daemon soak: two tolvaned on loopback with the relay and record relay fixtures, in a network
# namespace of their own. B pins A and fetches a small file from A's service through its gateway every
# second; both run their network reports on their own timer (every 20 to 26 s); every minute the address
# of the namespace's one other interface changes, a major link change for both. The daemons' resident
# memory and live runtime tasks ("runtimeTasks" of GET /status) are sampled every 10 s; the run fails
# when either grows after the first minute (see soak_driver.py for what counts as flat), when a daemon
# ends, or when fewer than 90 % of the fetches succeed.
#
# Usage: daemon_soak.sh TOLVANED RELAY_SERVER RECORD_RELAY WORK_DIR [MINUTES]   (MINUTES: default 30)
# Needs root (namespaces), ip, curl and python3; without them it fails.
set -euo pipefail

TOLVANED=$1
RELAY_SERVER=$2
RECORD_RELAY=$3
work=$4
minutes=${5:-30}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/daemon_common.sh"

for tool in curl python3 ip unshare; do
  command -v "$tool" >/dev/null || { echo "FAIL: missing $tool"; exit 1; }
done
[[ $(id -u) -eq 0 ]] || { echo "FAIL: the soak needs root for its network namespace"; exit 1; }
enter_private_network "$@"

rm -rf "$work"
mkdir -p "$work/site"
daemon_check_frame

# The interface whose address changes (one end of a veth pair whose other end stays in the namespace); the
# daemons see it as their network.
ip link add soak0 type veth peer name soak1
ip link set soak1 up
ip link set soak0 up
ip addr add 10.201.0.1/24 dev soak0

# Reports, link changes and relay events in the daemons' logs, for the figures at the end.
export NO_COLOR=1
export SPDLOG_LEVEL="tolvane_daemon=info,taln::socket=debug,taln::_events::link_change=debug,taln::_events::relay=debug"

start_relay "$work"
start_record_relay "$work"

head -c 2000 /dev/urandom >"$work/site/small.bin"
start_site "$work/site" || { echo "FAIL: the local HTTP server did not start"; exit 1; }

start_daemon A "$work" --no-discovery || exit 1
pids+=("$A_PID")
start_daemon B "$work" --no-discovery || exit 1
pids+=("$B_PID")

workhash=c0ffee00d1a2b3c4
routes=$(control A PUT /routes "{\"routes\":[{\"workdir\":\"$workhash\",\"base\":\"http://127.0.0.1:$SITE_PORT\",\"serviceId\":\"site\"}]}")
[[ "$routes" == *'"ok":true'* ]] || { echo "FAIL: A did not take the route: $routes"; exit 1; }
pin=$(control B PUT "/peers/$A_ID")
[[ "$pin" == *"\"endpointId\":\"$A_ID\""* ]] || { echo "FAIL: B did not pin A: $pin"; exit 1; }

SOAK_WORK=$work SOAK_MINUTES=$minutes SOAK_URL="http://127.0.0.1:$B_GW/$A_ID/$workhash/small.bin" \
  SOAK_SITE_FILE="$work/site/small.bin" \
  A_PID=$A_PID A_API=$A_API A_TOKEN=$A_TOKEN B_PID=$B_PID B_API=$B_API B_TOKEN=$B_TOKEN \
  python3 "$here/soak_driver.py"
