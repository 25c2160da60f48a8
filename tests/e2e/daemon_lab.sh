#!/usr/bin/env bash
# Two headless daemons (tolvaned) in the NAT lab's homes, the fixtures on the public segment. A serves a
# plain HTTP server through PUT "/routes"; B downloads from it through B's loopback gateway.
#
#   cut  endpoint-independent NATs: the connection starts on the relay and moves to a direct path; then,
#        in the middle of a 256 MiB download, A's router drops every UDP packet between the two homes'
#        public addresses (the relay stays reachable). The download must finish byte-exact on the same
#        connection, over the relay, with the relay selected in B's path summary. Prints relay to direct
#        and the time from the cut to the relay selected and to the relay carrying A's data.
#   dns  B finds A through DNS only: A publishes its record to the record relay of the DNS server on the
#        public segment, which serves it as TXT records; both homes' /etc/resolv.conf name that server;
#        B's own record relay look-ups go nowhere and local discovery is off.
#
# Usage: daemon_lab.sh SCENARIO TOLVANED RELAY_SERVER DNS_SERVER NAT_LAB WORK_DIR
# Without root, namespaces or the tools it skips (exit 77), or fails when CI=true.
set -euo pipefail

SCENARIO=$1
TOLVANED=$2
RELAY_SERVER=$3
DNS_SERVER=$4
LAB=$5
WORK=$6
# shellcheck source=share_lab.sh
source "$(dirname "$0")/share_lab.sh"

[[ $(id -u) -eq 0 ]] || cannot "network namespaces need root"
for tool in ip nft curl python3 openssl cmp sha256sum; do command -v "$tool" >/dev/null || cannot "missing $tool"; done

export NO_COLOR=1
export SPDLOG_LEVEL="tolvane_daemon=info,taln::_events=debug"
readonly WORKHASH=c0ffee00d1a2b3c4
readonly SITE_PORT=8080

# start_node NODE [FLAGS...]: tolvaned in NODE's home (a or b); sets <NODE>_PID, _ID, _API, _GW, _TOKEN
# (A_..., B_...).
start_node() {
  local node=$1 var dir=$WORK/$1
  var=${node^^}
  shift
  mkdir -p "$dir"
  : >"$WORK/$node.out"
  "$LAB" exec "$PREFIX" "$node" "$TOLVANED" --dir "$dir" "$@" >"$WORK/$node.out" 2>>"$WORK/$node.err" &
  spawned $!
  printf -v "${var}_PID" '%s' "$!"
  local line=""
  ready_line() { line=$(grep -m1 '^READY ' "$WORK/$node.out" 2>/dev/null) && [[ -n "$line" ]]; }
  wait_for 30 "$node printed no READY line" ready_line
  local _ id api gw
  read -r _ id api gw <<<"$line"
  printf -v "${var}_ID" '%s' "$id"
  printf -v "${var}_API" '%s' "$api"
  printf -v "${var}_GW" '%s' "$gw"
  printf -v "${var}_TOKEN" '%s' "$(tr -d '\n' <"$dir/control-token")"
  step "$node is up"
}

# node_control NODE METHOD PATH [BODY]
node_control() {
  local node=$1 var=${1^^}
  local api_var=${var}_API token_var=${var}_TOKEN
  http_answer "$node's $2 $3" in_ns "$node" curl -sS -w '\n%{http_code}' -X "$2" -H "Authorization: Bearer ${!token_var}" \
    -H 'content-type: application/json' ${4:+--data "$4"} "http://127.0.0.1:${!api_var}/built-in/v1/daemon$3"
}

# status_field NODE KEY: a number of NODE's GET /status resources.
status_field() { node_control "$1" GET /status | python3 -c 'import json, sys; print(json.load(sys.stdin)["resources"][sys.argv[1]])' "$2"; }

# serve_site [RATE]: A's local service, a plain HTTP server over WORK/site, routed under WORKHASH; with
# RATE (bytes per second) its answers flow at that rate at most.
serve_site() {
  mkdir -p "$WORK/site"
  "$LAB" exec "$PREFIX" a python3 "$(dirname "$0")/paced_site.py" "$SITE_PORT" "$WORK/site" ${1:+"$1"} \
    >"$WORK/site.out" 2>"$WORK/site.err" &
  spawned $!
  site_up() { in_ns a curl -fs -o /dev/null "http://127.0.0.1:$SITE_PORT/"; }
  wait_for 10 "A's HTTP server did not start" site_up
  node_control a PUT /routes \
    "{\"routes\":[{\"workdir\":\"$WORKHASH\",\"base\":\"http://127.0.0.1:$SITE_PORT\",\"serviceId\":\"site\"}]}" \
    >/dev/null || fail "A did not take the route"
}

site_url() { echo "http://127.0.0.1:$B_GW/$A_ID/$WORKHASH/$1"; }

size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }

# The cut: A's router drops UDP between the homes' public addresses, both ways, before NAT and
# forwarding see it; the relay's address and TCP stay untouched.
cut_direct() {
  in_ns ra nft -f - <<'NFT'
table ip cut {
  chain prerouting {
    type filter hook prerouting priority raw; policy accept;
    ip saddr 10.99.0.12 meta l4proto udp drop
  }
  chain forward {
    type filter hook forward priority raw; policy accept;
    ip daddr 10.99.0.12 meta l4proto udp drop
  }
}
NFT
}

case "$SCENARIO" in
  cut)
    lab_up eim eim
    start_fixtures
    start_node a --no-discovery
    start_node b --no-discovery
    # A steady rate, so that the download is still running when the path is cut. The site paces it: a
    # download that a busy machine slowed down must not catch up in a burst past the cut's mark.
    serve_site "${CUT_RATE:-$((16 << 20))}"
    head -c $((256 << 20)) /dev/urandom >"$WORK/site/big.bin"
    head -c $((1 << 20)) /dev/urandom >"$WORK/site/first.bin"
    want=$(sha256sum <"$WORK/site/big.bin" | cut -d' ' -f1)
    began=$(now_ms)
    # A first request opens the connection on the relay; the big download starts once the connection is
    # direct, so that how long that takes on a loaded machine cannot eat into the download.
    in_ns b curl -fsS -o /dev/null "$(site_url first.bin)" 2>"$WORK/download.err" ||
      fail "the first request through B's gateway failed: $(cat "$WORK/download.err")"
    wait_for_direct "$began"
    [[ -n "$direct_ms" ]] || fail "the connection never got a direct path (GET /connections)"
    step "direct after ${direct_ms} ms"
    # The engine's optimised re-dial may have replaced the first connection; from here on none may come.
    opened=$(status_field b transportConnectionsOpened)
    connects=$(grep -c 'conn::connected' "$WORK/b.err")
    big_began=$(now_ms)
    in_ns b curl -sS -o "$WORK/big.bin" -w '%{http_code}' "$(site_url big.bin)" \
      >"$WORK/download.code" 2>"$WORK/download.err" &
    download=$!

    # Cut once a quarter has arrived over the direct path, so that much is still to come.
    quarter() { (($(size_of "$WORK/big.bin") >= (64 << 20))); }
    wait_for 30 "the download did not reach 64 MiB" quarter
    [[ "$(b_path_kind)" == direct ]] || fail "the path in use left the direct path before the cut"
    relay_bytes=$(status_field a sendRelayBytes)
    at_cut=$(size_of "$WORK/big.bin")
    ((at_cut < (192 << 20))) || fail "the download was nearly done before the cut ($((at_cut >> 20)) MiB)"
    cut_direct
    cut_ms=$(now_ms)
    step "direct path cut at $((at_cut >> 20)) MiB"

    relay_ms="" carry_ms=""
    while (($(now_ms) - cut_ms < 30000)) && { [[ -z "$relay_ms" ]] || [[ -z "$carry_ms" ]]; }; do
      [[ -z "$relay_ms" && "$(b_path_kind)" == relay ]] && relay_ms=$(($(now_ms) - cut_ms))
      # A's data on the relay: a megabyte more than A had sent there before the cut.
      [[ -z "$carry_ms" ]] && (($(status_field a sendRelayBytes) > relay_bytes + (1 << 20))) &&
        carry_ms=$(($(now_ms) - cut_ms))
      sleep 0.05
    done
    [[ -n "$relay_ms" ]] || fail "B's path summary did not select the relay within 30 s of the cut"
    [[ -n "$carry_ms" ]] || fail "A sent no data over the relay within 30 s of the cut"

    wait "$download" || fail "the download failed: $(cat "$WORK/download.err")"
    took=$(($(now_ms) - big_began))
    [[ "$(cat "$WORK/download.code")" == 200 ]] || fail "the download answered $(cat "$WORK/download.code")"
    [[ "$(sha256sum <"$WORK/big.bin" | cut -d' ' -f1)" == "$want" ]] || fail "the 256 MiB download is not byte-exact"
    [[ "$(status_field b transportConnectionsOpened)" == "$opened" ]] ||
      fail "B opened another connection after the cut"
    (($(grep -c 'conn::connected' "$WORK/b.err") == connects)) || fail "B connected again after the cut"
    [[ "$(b_path_kind)" == relay ]] || fail "after the download the path in use is $(b_path_kind)"
    first=$(grep -m1 'path selected' "$WORK/b.err" || true)
    grep -qE "$DIRECT_SELECTED" <<<"$first" && fail "the connection did not start on the relay: $first"
    $saw_relay || [[ -n "$first" ]] || fail "the connection was never seen on the relay"
    echo "   relay to direct: $(relay_to_direct) ms (seen in GET /connections ${direct_ms} ms after the request)"
    echo "   cut to relay selected: ${relay_ms} ms; cut to A's data on the relay: ${carry_ms} ms"
    echo "   256 MiB download across the cut: ${took} ms"
    ;;

  dns)
    lab_up eim eim
    start_fixtures
    records=$TALN_PKARR_RELAY_URL
    export SPDLOG_LEVEL="$SPDLOG_LEVEL,taln::address_lookup::dns=debug"
    start_node a --no-discovery
    # B's own record relay look-ups go to the discard port: only DNS can tell it where A is.
    TALN_PKARR_RELAY_URL="http://$PUB_IP:9/pkarr" start_node b --no-discovery
    serve_site
    head -c $((1 << 20)) /dev/urandom >"$WORK/site/small.bin"
    key=$(python3 -c '
import sys
bits = "".join(f"{b:08b}" for b in bytes.fromhex(sys.argv[1]))
bits += "0" * (-len(bits) % 5)
print("".join("ybndrfg8ejkmcpqxot1uwisza345h769"[int(bits[i:i + 5], 2)] for i in range(0, len(bits), 5)))' "$A_ID")
    published() { in_ns a curl -fs -o /dev/null "$records/$key"; }
    wait_for 20 "A did not publish its record" published
    step "A's record is published"
    began=$(now_ms)
    in_ns b curl -fsS -o "$WORK/small.bin" "$(site_url small.bin)" 2>"$WORK/download.err" ||
      fail "B could not fetch A's file by A's id: $(cat "$WORK/download.err")"
    took=$(($(now_ms) - began))
    cmp -s "$WORK/site/small.bin" "$WORK/small.bin" || fail "the file differs through B's gateway"
    grep -q "DNS lookup success.*$TALN_RELAY_URLS" "$WORK/b.err" || fail "B logged no DNS answer with A's relay"
    echo "   B fetched 1 MiB from A, found by DNS, in ${took} ms"
    ;;

  *)
    echo "unknown scenario $SCENARIO"
    exit 2
    ;;
esac
step "done"
echo "PASS: $SCENARIO"
