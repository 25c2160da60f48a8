#!/usr/bin/env bash
# Loopback bulk transfer: ngtcp2's gtlsserver -> gtlsclient against quic-perf -> quic-perf, with
# alternating repetitions under the same CPU pinning, then the two mixed pairs. Prints MiB/s (payload
# over the client's wall time, process start to exit) and CPU seconds (client + server).
#
#   bench/quic/loopback.sh [BUILD_DIR]
#   env: BYTES (default 1 GiB), REPS (3), SERVER_CPU (2), CLIENT_CPU (3), PORT (44330)
set -euo pipefail

build=${1:-build}
perf=$(realpath "$build/tools/quic-perf/quic-perf")
bytes=${BYTES:-1073741824}
reps=${REPS:-3}
server_cpu=${SERVER_CPU:-2}
client_cpu=${CLIENT_CPU:-3}
port=${PORT:-44330}
gtls_server=/usr/sbin/gtlsserver
gtls_client=/usr/bin/gtlsclient
for p in "$perf" "$gtls_server" "$gtls_client"; do
    [[ -x $p ]] || { echo "missing $p (make build; ngtcp2-server and ngtcp2-client)" >&2; exit 1; }
done
command -v certtool >/dev/null || { echo "missing certtool (gnutls-bin)" >&2; exit 1; }

# Downloads go to tmpfs so the disk is not measured.
work=$(mktemp -d /dev/shm/quic-bench.XXXXXX)
server_pid=
cleanup() {
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

certtool --generate-privkey --key-type ecdsa --outfile "$work/key.pem" 2>/dev/null
printf 'cn = localhost\ndns_name = localhost\nip_address = 127.0.0.1\nexpiration_days = 2\nsigning_key\ntls_www_server\n' \
    > "$work/cert.cfg"
certtool --generate-self-signed --load-privkey "$work/key.pem" --template "$work/cert.cfg" \
    --outfile "$work/cert.pem" 2>/dev/null
mkdir -p "$work/htdocs" "$work/download"

ticks=$(getconf CLK_TCK)
# CPU seconds a live process has used.
proc_cpu() { awk -v t="$ticks" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }

wait_port() {
    for _ in $(seq 100); do
        ss -Huln "sport = :$port" | grep -q . && return 0
        sleep 0.05
    done
    echo "server did not bind port $port" >&2
    return 1
}

start_server() {  # gtls | ours
    if [[ $1 == gtls ]]; then
        taskset -c "$server_cpu" "$gtls_server" -q --no-quic-dump --no-http-dump --max-dyn-length=4G \
            -d "$work/htdocs" 127.0.0.1 "$port" "$work/key.pem" "$work/cert.pem" > "$work/server.log" 2>&1 &
    else
        taskset -c "$server_cpu" "$perf" server --listen "127.0.0.1:$port" \
            --cert "$work/cert.pem" --key "$work/key.pem" > "$work/server.log" 2>&1 &
    fi
    server_pid=$!
    wait_port
}

stop_server() {
    server_cpu_s=$(proc_cpu "$server_pid")
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}

# Runs the client (gtls | ours) against the server path; sets wall_s and client_cpu_s.
run_client() {
    local kind=$1 path=$2 t
    rm -f "$work/download/"*
    local TIMEFORMAT='%R %U %S'
    if [[ $kind == gtls ]]; then
        t=$( { time taskset -c "$client_cpu" "$gtls_client" -q --no-quic-dump --no-http-dump \
                 --exit-on-all-streams-close --download "$work/download" 127.0.0.1 "$port" \
                 "https://localhost:$port$path" > "$work/client.log" 2>&1; } 2>&1 )
        local got
        got=$(stat -c %s "$work/download/$(basename "$path")" 2>/dev/null || echo 0)
        [[ $got == "$bytes" ]] || { echo "gtlsclient got $got bytes, not $bytes" >&2; cat "$work/client.log" >&2; return 1; }
    else
        local extra=()
        [[ $path == /bytes/* ]] || extra=(--h3 --path "$path")
        t=$( { time taskset -c "$client_cpu" "$perf" client --connect "127.0.0.1:$port" --bytes "$bytes" \
                 "${extra[@]}" > "$work/client.log" 2>&1; } 2>&1 )
        grep -q "^bytes=$bytes " "$work/client.log" || { echo "quic-perf client failed:" >&2; cat "$work/client.log" >&2; return 1; }
    fi
    read -r wall_s u s <<< "$t"
    client_cpu_s=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.3f", u + s }')
}

results=$work/results
: > "$results"
measure() {  # name server client path
    start_server "$2"
    run_client "$3" "$4"
    stop_server
    local mibs cpu
    mibs=$(awk -v b="$bytes" -v w="$wall_s" 'BEGIN { printf "%.1f", b / 1048576 / w }')
    cpu=$(awk -v a="$client_cpu_s" -v b="$server_cpu_s" 'BEGIN { printf "%.2f", a + b }')
    printf '%-24s %9s MiB/s  cpu_s %6s (client %s, server %s)  wall %s s\n' \
        "$1" "$mibs" "$cpu" "$client_cpu_s" "$server_cpu_s" "$wall_s"
    echo "$1 $mibs $cpu" >> "$results"
}

echo "quic loopback bench: $bytes bytes, server on CPU $server_cpu, client on CPU $client_cpu, $reps repetitions"
for rep in $(seq "$reps"); do
    measure "ngtcp2->ngtcp2" gtls gtls "/$bytes"
    measure "ours->ours" ours ours "/bytes/$bytes"
done
measure "gtlsserver->our-client" gtls ours "/$bytes"
measure "our-server->gtlsclient" ours gtls "/bytes/$bytes"

median() {  # name field
    awk -v n="$1" -v f="$2" '$1 == n { print $f }' "$results" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
gtls_rate=$(median "ngtcp2->ngtcp2" 2)
ours_rate=$(median "ours->ours" 2)
gtls_cpu=$(median "ngtcp2->ngtcp2" 3)
ours_cpu=$(median "ours->ours" 3)
gib=$(awk -v b="$bytes" 'BEGIN { print b / 1073741824 }')
echo "median ngtcp2->ngtcp2: $gtls_rate MiB/s, $(awk -v c="$gtls_cpu" -v g="$gib" 'BEGIN { printf "%.2f", c / g }') cpu_s/GiB"
echo "median ours->ours:     $ours_rate MiB/s, $(awk -v c="$ours_cpu" -v g="$gib" 'BEGIN { printf "%.2f", c / g }') cpu_s/GiB"
echo "ours/ngtcp2 speed: $(awk -v a="$ours_rate" -v b="$gtls_rate" 'BEGIN { printf "%.2f", a / b }')x"
