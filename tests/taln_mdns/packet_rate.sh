#!/usr/bin/env bash
# The multicast DNS packet rate of idle daemons on one link: N tolvaned processes, each in a network
# namespace of its own joined to one bridge, and a listener in another namespace on the same bridge that
# counts what reaches the multicast DNS group, per sender, after a warm-up. Not part of `make test`.
#
#   sudo tests/taln_mdns/packet_rate.sh build/tools/tolvaned/tolvaned build/tests/fixtures/relay_server/relay_server 10 [SECONDS] [WARMUP]
#
# Each daemon has the relay fixture on its own loopback (it is ready once it has a home relay).
#
# Prints "daemons=N seconds=S packets=P rate=R/s per_daemon=r/s" and the split into queries and answers.
set -euo pipefail

TOLVANED=$(readlink -f "$1")
RELAY_SERVER=$(readlink -f "$2")
COUNT=${3:-1}
SECONDS_COUNTED=${4:-30}
WARMUP=${5:-5}
PREFIX="tlvrate$$"
WORK=$(mktemp -d)
PIDS=()

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  local ns
  for ns in $(ip netns list | awk '{print $1}' | grep "^$PREFIX" || true); do ip netns del "$ns"; done
  if [[ -n "${KEEP:-}" ]]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

ip netns add "$PREFIX-hub"
ip -n "$PREFIX-hub" link add br0 type bridge
ip -n "$PREFIX-hub" link set br0 up
# Multicast is flooded: no snooping, so the listener hears everything on the link.
ip -n "$PREFIX-hub" link set br0 type bridge mcast_snooping 0

attach() {  # attach NS INDEX: a veth from NS into the bridge, with 10.77.0.INDEX/24
  local ns=$1 index=$2
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$PREFIX-hub" link add "v$index" type veth peer name eth0 netns "$ns"
  ip -n "$PREFIX-hub" link set "v$index" master br0 up
  ip -n "$ns" addr add "10.77.0.$index/24" dev eth0
  ip -n "$ns" link set eth0 up
}

attach "$PREFIX-obs" 250
cat >"$WORK/listen.py" <<'EOF'
import socket, struct, sys, time, collections
seconds, warmup = float(sys.argv[1]), float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.251") + socket.inet_aton("10.77.0.250"))
time.sleep(0)
print("LISTENING", flush=True)
start = time.monotonic() + warmup
end = start + seconds
queries = answers = 0
senders = collections.Counter()
while True:
    now = time.monotonic()
    if now >= end:
        break
    s.settimeout(max(0.01, end - now))
    try:
        data, src = s.recvfrom(65536)
    except socket.timeout:
        continue
    if time.monotonic() < start or len(data) < 12:
        continue
    flags = struct.unpack("!H", data[2:4])[0]
    if flags & 0x8000:
        answers += 1
    else:
        queries += 1
    senders[src[0]] += 1
total = queries + answers
print(f"packets={total} queries={queries} answers={answers} senders={len(senders)}", flush=True)
EOF
ip netns exec "$PREFIX-obs" /usr/bin/python3 "$WORK/listen.py" "$SECONDS_COUNTED" "$WARMUP" >"$WORK/listen.out" &
PIDS+=($!)
for ((i = 0; i < 50; i++)); do grep -q LISTENING "$WORK/listen.out" 2>/dev/null && break; sleep 0.1; done

for ((i = 1; i <= COUNT; i++)); do
  attach "$PREFIX-d$i" "$i"
  mkdir -p "$WORK/d$i"
  ip netns exec "$PREFIX-d$i" "$RELAY_SERVER" --address 127.0.0.1 --http-port 0 --qad-port 0 \
    >"$WORK/r$i.out" 2>"$WORK/r$i.err" &
  PIDS+=($!)
  for ((j = 0; j < 100; j++)); do grep -q RELAY_SERVER_HTTP_PORT "$WORK/r$i.out" 2>/dev/null && break; sleep 0.05; done
  port=$(awk '/RELAY_SERVER_HTTP_PORT/ {print $2}' "$WORK/r$i.out")
  # No record relay or DNS zone that leaves the namespace: an unused loopback port.
  ip netns exec "$PREFIX-d$i" env TALN_RELAY_URLS="http://127.0.0.1:$port" TALN_PKARR_RELAY_URL=http://127.0.0.1:9/pkarr \
    TALN_DNS_ORIGIN=dns.test. "$TOLVANED" --dir "$WORK/d$i" >"$WORK/d$i.out" 2>"$WORK/d$i.err" &
  PIDS+=($!)
done

wait "${PIDS[0]}"
ready=$(cat "$WORK"/d*.out | grep -c '^READY' || true)
line=$(grep '^packets=' "$WORK/listen.out")
total=${line#packets=}
total=${total%% *}
awk -v n="$COUNT" -v s="$SECONDS_COUNTED" -v p="$total" -v l="$line" \
  -v r="$ready" 'BEGIN { printf "daemons=%d (ready %d) seconds=%d packets=%d rate=%.2f/s per_daemon=%.2f/s (%s)\n", n, r, s, p, p / s, p / s / n, l }'
