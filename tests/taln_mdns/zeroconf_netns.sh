#!/usr/bin/env bash
# tolvaned against an independent multicast DNS implementation (Debian's python3-zeroconf): the daemon in
# one network namespace, zeroconf_peer.py in another, joined by a veth pair and nothing else (the daemon's
# relay is the relay fixture on its own loopback). Checks, in order:
#   - a query listing the daemon's PTR as a known answer is not answered; a QU question and a legacy query
#     are answered by unicast;
#   - a standard browser finds and resolves the daemon (PTR, SRV, TXT, A) and service type enumeration
#     lists the service; no loopback address is announced on the link;
#   - the daemon lists a peer that zeroconf registers, found within a second of its announcement, and
#     takes its relay from the TXT key "Relay" (keys are case-insensitive);
#   - on SIGTERM the daemon says goodbye at once and exits within its bound, and the browser drops it.
#
#   zeroconf_netns.sh TOLVANED RELAY_SERVER WORK_DIR
set -euo pipefail

TOLVANED=$(readlink -f "$1")
RELAY_SERVER=$(readlink -f "$2")
WORK=$3
PEER_SCRIPT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/zeroconf_peer.py"

skip_or_fail() {
  if [[ "${CI:-}" == "true" ]]; then echo "FAIL: $1"; exit 1; fi
  echo "SKIP: $1"
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip_or_fail "needs root to create network namespaces"
/usr/bin/python3 -c "import zeroconf" 2>/dev/null || skip_or_fail "python3-zeroconf is not installed (scripts/install-deps)"

NS_D="tlvzc-d-$$"
NS_Z="tlvzc-z-$$"
D_IP=10.78.0.1
Z_IP=10.78.0.2
PIDS=()
rm -rf "$WORK"
mkdir -p "$WORK/d"

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$NS_D" 2>/dev/null || true
  ip netns del "$NS_Z" 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "FAIL: $1"
  for f in d.err peer.out; do [[ -f "$WORK/$f" ]] && { echo "--- $f"; tail -30 "$WORK/$f"; }; done
  exit 1
}

ip netns add "$NS_D"
ip netns add "$NS_Z"
ip -n "$NS_D" link set lo up
ip -n "$NS_Z" link set lo up
ip -n "$NS_D" link add eth0 type veth peer name eth0 netns "$NS_Z"
ip -n "$NS_D" addr add "$D_IP/24" dev eth0
ip -n "$NS_Z" addr add "$Z_IP/24" dev eth0
ip -n "$NS_D" link set eth0 up
ip -n "$NS_Z" link set eth0 up

# The relay fixture on the daemon's loopback: the daemon reports ready once it has a home relay. Its address
# discovery answers on the default port, so the daemon learns 127.0.0.1 as an address of its own: one that
# must not go out on the link.
ip netns exec "$NS_D" "$RELAY_SERVER" --address 127.0.0.1 --http-port 0 --qad-port 7842 >"$WORK/relay.out" 2>"$WORK/relay.err" &
PIDS+=($!)
for ((i = 0; i < 100; i++)); do grep -q RELAY_SERVER_HTTP_PORT "$WORK/relay.out" 2>/dev/null && break; sleep 0.05; done
relay_port=$(awk '/RELAY_SERVER_HTTP_PORT/ {print $2}' "$WORK/relay.out")
[[ -n "$relay_port" ]] || fail "the relay fixture did not start"

ip netns exec "$NS_D" env TALN_RELAY_URLS="http://127.0.0.1:$relay_port" TALN_PKARR_RELAY_URL=http://127.0.0.1:9/pkarr \
  TALN_DNS_ORIGIN=dns.test. "$TOLVANED" --dir "$WORK/d" >"$WORK/d.out" 2>"$WORK/d.err" &
DAEMON=$!
PIDS+=("$DAEMON")
ready=""
for ((i = 0; i < 600; i++)); do
  ready=$(grep -m1 '^READY ' "$WORK/d.out" 2>/dev/null || true)
  [[ -n "$ready" ]] && break
  sleep 0.05
done
[[ -n "$ready" ]] || fail "tolvaned printed no READY line"
read -r _ daemon_id api_port _ <<<"$ready"
token=$(tr -d '\n' <"$WORK/d/control-token")

# Peer names are the endpoint id's bytes in lower-case base32; the peer is RFC 8032's first test key.
base32_of() { /usr/bin/python3 -c 'import base64,sys; print(base64.b32encode(bytes.fromhex(sys.argv[1])).decode().lower().rstrip("="))' "$1"; }
PEER_HEX=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
instance=$(base32_of "$daemon_id")
peer_instance=$(base32_of "$PEER_HEX")

echo "== hand-made queries"
ip netns exec "$NS_Z" /usr/bin/python3 "$PEER_SCRIPT" raw "$D_IP" "$Z_IP" "$instance" | tee "$WORK/raw.out" ||
  fail "the daemon's answers to hand-made queries"

echo "== zeroconf"
ip netns exec "$NS_Z" /usr/bin/python3 "$PEER_SCRIPT" browse "$D_IP" "$Z_IP" "$instance" "$peer_instance" >"$WORK/peer.out" 2>&1 &
PEER=$!
PIDS+=("$PEER")
for ((i = 0; i < 400; i++)); do
  grep -q '^EVENT registered' "$WORK/peer.out" && break
  alive=$(kill -0 "$PEER" 2>/dev/null && echo y || true)
  [[ -n "$alive" ]] || break
  sleep 0.05
done
grep -q '^EVENT registered' "$WORK/peer.out" || fail "zeroconf did not get as far as registering its service"
announced=$(awk '/^EVENT announced/ {print $3}' "$WORK/peer.out")

# The daemon stamps a peer's "firstSeen" (ms) when discovery hands it over, before the peer store has
# written it: that stamp, against the moment zeroconf's announcement went out, is the discovery time.
first_seen=""
for ((i = 0; i < 100; i++)); do
  peers=$(ip netns exec "$NS_D" curl -sS -H "Authorization: Bearer $token" "http://127.0.0.1:$api_port/built-in/v1/daemon/peers" || true)
  first_seen=$(/usr/bin/python3 -c 'import json,sys
for p in json.loads(sys.argv[1] or "{}").get("peers", []):
    if p["endpointId"] == sys.argv[2] and p["source"] == "mdns": print(p["firstSeen"] / 1000)' "$peers" "$PEER_HEX" 2>/dev/null || true)
  [[ -n "$first_seen" ]] && break
  sleep 0.05
done
[[ -n "$first_seen" ]] || fail "the daemon does not list the peer zeroconf registered ($peers)"
delay=$(awk -v a="$announced" -v b="$first_seen" 'BEGIN { printf "%.3f", b - a }')
echo "ok: the daemon lists zeroconf's peer, found ${delay}s after its announcement"
awk -v d="$delay" 'BEGIN { exit !(d <= 1.0) }' || fail "discovery took longer than a second"

stopped=$(date +%s.%N)
kill -TERM "$DAEMON"
for ((i = 0; i < 200; i++)); do kill -0 "$DAEMON" 2>/dev/null || break; sleep 0.05; done
kill -0 "$DAEMON" 2>/dev/null && fail "tolvaned did not exit within 10 s of SIGTERM"
status=0
wait "$DAEMON" || status=$?
[[ $status -eq 0 ]] || fail "tolvaned exited with $status after SIGTERM"
echo "ok: tolvaned exits 0 after SIGTERM"

peer_status=0
wait "$PEER" || peer_status=$?
cat "$WORK/peer.out"
[[ $peer_status -eq 0 ]] || fail "zeroconf's side"
goodbye=$(awk '/^EVENT goodbye/ {print $3}' "$WORK/peer.out")
awk -v a="$stopped" -v b="$goodbye" 'BEGIN { exit !(b - a < 1.0) }' || fail "the goodbye came later than a second after SIGTERM"
echo "ok: the goodbye is on the link $(awk -v a="$stopped" -v b="$goodbye" 'BEGIN { printf "%.3f", b - a }')s after SIGTERM"

# The relay came from the TXT key "Relay": the stored peer record holds it.
grep -rqa 'http://relay.test/' "$WORK/d" || fail "the peer's relay from its TXT key \"Relay\" is not in the daemon's peer store"
echo "ok: the relay of the TXT key \"Relay\" reached the daemon's peer store"
echo "PASS"
