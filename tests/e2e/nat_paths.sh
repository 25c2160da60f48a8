#!/usr/bin/env bash
# Two taln-cli endpoints in the NAT lab's homes, the relay fixture on the public segment. The client knows
# the server by its id and relay URL only, so every connection starts on the relay. Where the homes can
# reach each other directly, the same connection moves to the direct path while a stream is running and
# not a byte is lost; where the NATs map every flow to a new port, it stays on the relay and still works.
# The time from the connection to the direct path is printed.
#
# Usage: nat_paths.sh TALN_CLI RELAY_SERVER NAT_LAB
# Without root, nft or namespaces it skips (exit 77), or fails when CI=true.
set -uo pipefail

CLI=$1
RELAY_SERVER=$2
LAB=$3

cannot() {
  if [[ "${CI:-}" == true ]]; then echo "FAIL: $*"; exit 1; fi
  echo "SKIP: $*"
  exit 77
}
[[ $(id -u) -eq 0 ]] || cannot "network namespaces need root"
for tool in ip nft python3 cmp; do command -v "$tool" >/dev/null || cannot "missing $tool"; done
prefix="np$$"
"$LAB" up "$prefix" none none >/dev/null 2>&1 || { "$LAB" down "$prefix"; cannot "cannot create network namespaces"; }
"$LAB" down "$prefix"

work=$(mktemp -d)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cleanup() {
  local p
  for p in $(jobs -p); do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  "$LAB" down "$prefix"
  rm -rf "$work"
}
trap cleanup EXIT

export NO_COLOR=1
export SPDLOG_LEVEL="taln::_events=debug,taln::socket::remote_map::remote_state=trace"
printf '%064x\n' 7 >"$work/server.key"

# second_word_of PATTERN FILE: the second word of FILE's first line matching PATTERN, once there is one
# (10 s at most).
second_word_of() {
  local word=""
  for _ in $(seq 200); do
    word=$(awk -v p="$1" '$0 ~ p {print $2; exit}' "$2" 2>/dev/null || true)
    [[ -n "$word" ]] && break
    sleep 0.05
  done
  echo "$word"
}

# Seconds (with fractions) of a log line's time stamp.
stamp() { sed -E 's/^[0-9-]+T([0-9]+):([0-9]+):([0-9.]+)Z.*/\1 \2 \3/' | awk '{printf "%.3f\n", $1*3600+$2*60+$3}'; }

# kind_a kind_b | path the connection must end on. The client opens the direct path towards the
# server's own addresses, so the server must sit on the public segment for it; behind NATs on both sides
# the endpoints need their public addresses from a network report first.
cases=(
  "none none direct"
  "eim none direct"
  "apdm apdm relay"
)
for row in "${cases[@]}"; do
  read -r kind_a kind_b want <<<"$row"
  echo "== client behind $kind_a, server behind $kind_b: expect $want"
  "$LAB" down "$prefix"
  "$LAB" up "$prefix" "$kind_a" "$kind_b" || { fail "$row: lab up"; continue; }

  "$LAB" exec "$prefix" pub "$RELAY_SERVER" --address 10.99.0.1 --http-port 0 >"$work/relay.out" 2>"$work/relay.err" &
  port=$(second_word_of "RELAY_SERVER_HTTP_PORT" "$work/relay.out")
  [[ -n "$port" ]] || { fail "$row: the relay fixture did not start"; continue; }
  relay="http://10.99.0.1:$port/"

  TALN_RELAY_URLS=$relay "$LAB" exec "$prefix" b "$CLI" listen --key "$work/server.key" --bind 0.0.0.0:0 \
    --alpn echo/1 >"$work/server.out" 2>"$work/server.err" &
  server_id=$(second_word_of "^READY" "$work/server.out")
  [[ -n "$server_id" ]] || { fail "$row: the server printed no READY line"; tail -5 "$work/server.err"; continue; }
  sleep 1  # the server's relay connection comes up; an Initial sent before is resent anyway

  # 4 MB, written in 64 KiB pieces over about 4 s, so that the transfer runs across the switch.
  head -c 4194304 /dev/urandom >"$work/sent.bin"
  python3 -c '
import sys, time
data = open(sys.argv[1], "rb").read()
for i in range(0, len(data), 65536):
    sys.stdout.buffer.write(data[i:i + 65536]); sys.stdout.buffer.flush(); time.sleep(0.06)
' "$work/sent.bin" | TALN_RELAY_URLS=$relay timeout 60 "$LAB" exec "$prefix" a "$CLI" connect --id "$server_id" \
    --addr "$relay" --alpn echo/1 >"$work/client.out" 2>"$work/client.err"
  rc=$?
  [[ $rc -eq 0 ]] || { fail "$row: the client exited with $rc"; tail -5 "$work/client.err"; }
  head -1 "$work/client.out" | grep -q "^CONNECTED remote=$server_id" || fail "$row: no CONNECTED line"
  # The reply follows the CONNECTED line.
  python3 -c '
import sys
raw = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(raw[raw.index(b"\n") + 1:])
' "$work/client.out" "$work/received.bin" 2>/dev/null
  cmp -s "$work/sent.bin" "$work/received.bin" || fail "$row: the echo differs from what was sent"

  selected=$(grep "path selected" "$work/client.err")
  first=$(head -1 <<<"$selected")
  [[ "$first" == *"network_path=relay"* || "$first" == *"network_path=Relay"* ]] ||
    fail "$row: the first selected path is not the relay: $first"
  connected=$(grep -m1 "conn::connected" "$work/client.err" | stamp)
  direct=$(grep -m1 -E "path selected.*network_path=(ip|Ip|[0-9])" <<<"$selected")
  if [[ $want == direct ]]; then
    if [[ -z "$direct" ]]; then
      fail "$row: the connection never moved to a direct path"
    else
      took=$(awk -v a="$connected" -v b="$(stamp <<<"$direct")" 'BEGIN {printf "%d", (b - a) * 1000}')
      echo "   relay connect to direct path: ${took} ms"
      ((took <= 2000)) || fail "$row: the direct path took ${took} ms"
    fi
  else
    [[ -z "$direct" ]] || fail "$row: a direct path was selected through port-dependent NATs: $direct"
    # The client keeps trying: a round, and the lines of a retry after it (or of the 5 s wait for news).
    grep -q "nat traversal round started" "$work/client.err" || fail "$row: no hole-punching round was started"
    grep -qE "holepunching retry|not holepunching: no new addresses" "$work/client.err" ||
      fail "$row: no retry of hole punching was logged"
  fi
  for p in $(jobs -p); do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
done

((failures == 0)) || exit 1
echo PASS
