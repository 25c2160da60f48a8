#!/usr/bin/env bash
# The headless daemon's start-up time and idle memory: tolvaned with the relay fixture on loopback, in a
# network namespace of its own. Prints the time from process start to its READY line, then its resident
# set size after IDLE_SECONDS (default 60) of idling (target: at most 30 MB), then (with strace) how many
# trust-root files a second start opened before READY.
#
# Usage: daemon_bench.sh TOLVANED RELAY_SERVER [IDLE_SECONDS]
set -euo pipefail

TOLVANED=$1
RELAY_SERVER=$2
idle=${3:-60}
source "$(dirname "$0")/../../tests/e2e/daemon_common.sh"
enter_private_network "$@"

work=$(mktemp -d)
cleanup() {
  kill -9 ${A_PID:-} ${B_PID:-} ${RELAY_PID:-} 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_relay "$work"
start_ns=$(date +%s%N)
start_daemon A "$work" --no-discovery || exit 1
ready_ns=$(date +%s%N)
# Its processor time up to READY too: the wall time depends on how busy the machine is.
ticks=$(awk '{print $14 + $15}' "/proc/$A_PID/stat")
printf 'time to READY: %d ms (%d ms of processor time)\n' $(((ready_ns - start_ns) / 1000000)) \
  $((ticks * 1000 / $(getconf CLK_TCK)))
sleep "$idle"
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$A_PID/status")
anon_kb=$(awk '/^RssAnon:/ {print $2}' "/proc/$A_PID/status")
file_kb=$(awk '/^RssFile:/ {print $2}' "/proc/$A_PID/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$A_PID/status")
printf 'idle RSS after %d s: %.1f MB (%d kB: %d kB anonymous, %d kB file-backed; %d threads)\n' "$idle" \
  "$(echo "$rss_kb / 1024" | bc -l)" "$rss_kb" "$anon_kb" "$file_kb" "$threads"
kill -TERM "$A_PID"
wait_exit "$A_PID" 6
code=$EXIT_CODE
[[ "$code" == 0 ]] || { echo "tolvaned after SIGTERM: $code"; exit 1; }

# A second start under strace: the trust-root files it opens before READY (the bundle and the folder
# named by SSL_CERT_FILE/SSL_CERT_DIR, and the system's).
command -v strace >/dev/null || { echo "trust-root files opened before READY: not counted (no strace)"; exit 0; }
printf '#!/bin/sh\nexec strace -f -e trace=openat -o "%s/opens" "%s" "$@"\n' "$work" "$TOLVANED" >"$work/traced"
chmod +x "$work/traced"
TOLVANED="$work/traced" start_daemon B "$work" --no-discovery || exit 1
cp "$work/opens" "$work/opens-at-ready"
patterns=(-e '"/etc/ssl/certs/')
[[ -n "${SSL_CERT_FILE:-}" ]] && patterns+=(-e "\"$SSL_CERT_FILE")
[[ -n "${SSL_CERT_DIR:-}" ]] && patterns+=(-e "\"$SSL_CERT_DIR/")
opened=$(grep -cF "${patterns[@]}" "$work/opens-at-ready" || true)
printf 'trust-root files opened before READY: %d\n' "$opened"
# strace's tracee ends first, then strace.
kill -TERM $(cat "/proc/$B_PID/task/$B_PID/children" 2>/dev/null) 2>/dev/null || true
wait_exit "$B_PID" 6
