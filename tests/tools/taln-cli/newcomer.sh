#!/usr/bin/env bash
# taln-cli as a first user meets it. `id --key FILE` on a missing file makes a key there (owner-only) and
# prints its id, the same id on every later call; a malformed file is refused and left alone. `listen`
# without --bind prints every address it is bound to, IPv4 and IPv6 each with its own port, and a client
# reaches it at 127.0.0.1 on the IPv4 port (and at [::1] on the IPv6 one).
# Usage: newcomer.sh TALN_CLI WORK_DIR
set -uo pipefail
cli=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
listener=""
cleanup() { [[ -n "$listener" ]] && kill -9 "$listener" 2>/dev/null; }
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
# Relays stay off: nothing leaves the machine.
unset TALN_RELAY_URLS

"$cli" id --key "$work/key" >"$work/id1" 2>"$work/err" || fail "id on a missing file: $(cat "$work/err")"
[[ $(stat -c %a "$work/key") == 600 ]] || fail "the new key file has mode $(stat -c %a "$work/key")"
grep -Eqx '[0-9a-f]{64}' "$work/key" || fail "the new key file holds: $(cat "$work/key")"
id=$(awk '$1 == "hex" {print $2}' "$work/id1")
[[ "$id" =~ ^[0-9a-f]{64}$ ]] || fail "no id printed: $(cat "$work/id1")"
"$cli" id --key "$work/key" >"$work/id2" 2>"$work/err" || fail "id on the key just made: $(cat "$work/err")"
cmp -s "$work/id1" "$work/id2" || fail "the id changed from one call to the next"

echo nonsense >"$work/bad"
"$cli" id --key "$work/bad" >/dev/null 2>"$work/err" && fail "a malformed key file was taken"
[[ $(cat "$work/bad") == nonsense ]] || fail "a malformed key file was changed"
"$cli" id --key "$work/missing/key" >/dev/null 2>"$work/err" && fail "a key file in a missing folder"
grep -q "cannot create key file $work/missing/key" "$work/err" || fail "$(cat "$work/err")"

"$cli" listen --key "$work/key" --alpn echo/1 >"$work/listen.out" 2>"$work/listen.err" &
listener=$!
for ((i = 0; i < 200; i++)); do
  grep -q '^BOUND ' "$work/listen.out" 2>/dev/null && break
  sleep 0.05
done
grep -q "^READY $id " "$work/listen.out" || fail "no READY line: $(cat "$work/listen.out" "$work/listen.err")"
sleep 0.2
v4=$(awk '$1 == "BOUND" && $2 ~ /^[0-9.]+:[0-9]+$/ {print $2; exit}' "$work/listen.out")
v6=$(awk '$1 == "BOUND" && $2 ~ /^\[/ {print $2; exit}' "$work/listen.out")
[[ -n "$v4" ]] || fail "no IPv4 address among: $(cat "$work/listen.out")"
if [[ -s /proc/net/if_inet6 ]]; then
  [[ -n "$v6" ]] || fail "no IPv6 address among: $(cat "$work/listen.out")"
fi

expected=$(printf 'CONNECTED remote=%s alpn=echo/1\nhello' "$id")
out=$(timeout 30 "$cli" connect --id "$id" --addr "127.0.0.1:${v4##*:}" --alpn echo/1 --send hello 2>"$work/err") ||
  fail "connect to 127.0.0.1:${v4##*:}: $(tail -3 "$work/err")"
[[ "$out" == "$expected" ]] || fail "over IPv4: $out"
if [[ -n "$v6" ]]; then
  out=$(timeout 30 "$cli" connect --id "$id" --addr "[::1]:${v6##*:}" --alpn echo/1 --send hello 2>"$work/err") ||
    fail "connect to [::1]:${v6##*:}: $(tail -3 "$work/err")"
  [[ "$out" == "$expected" ]] || fail "over IPv6: $out"
fi

kill -TERM "$listener"
wait "$listener"
code=$?
listener=""
[[ $code == 0 ]] || fail "listen after SIGTERM: $code"
echo PASS
