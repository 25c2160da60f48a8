#!/bin/sh
# Builds the decoders' fuzz harness with clang (libFuzzer, ASan, UBSan) and runs it for a short time.
# Usage: run_fuzz.sh <source root> <work dir> [seconds]. Exit 77 (skipped) when clang is missing.
set -eu
root=$1
out=$2
seconds=${3:-20}

clang=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$clang" ]; then
    echo "clang++ not found: the fuzz harness cannot be built"
    exit 77
fi

mkdir -p "$out/corpus"
wire="$root/quic/wire"
harness="$root/tests/quic/fuzz/fuzz_decoders.cpp"
# Rebuild only when the harness or the decoders changed.
if [ ! -x "$out/fuzz_decoders" ] || [ -n "$(find "$harness" "$wire" "$root/support/expected.hpp" "$root/quic/types.hpp" \
        -newer "$out/fuzz_decoders" 2>/dev/null)" ]; then
"$clang" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" "$harness" \
    "$wire/address.cpp" "$wire/packet.cpp" "$wire/frame.cpp" "$wire/transport_params.cpp" \
    -o "$out/fuzz_decoders"
fi

# A few valid inputs to start from: frames, a long header and transport parameters.
seed() { printf "$2" > "$out/corpus/$1"; }
seed ping '\001'
seed ack '\002\144\003\001\012\004\005\002\003'
seed ack_ecn '\003\144\003\000\012\001\002\003'
seed crypto '\006\000\005hello'
seed new_cid '\030\003\001\010abcdefgh0123456789abcdef'
seed stream '\017\004\100\100\003abc'
seed close '\034\012\006\003bad'
seed path_abandon '\176\165\002\076'
seed observed '\200\237\201\246\001\300\250\001\002\021\121'
seed long_header '\300\000\000\000\001\010abcdefgh\000\000\100\024\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000'
seed params '\017\010abcdefgh\001\004\200\000\165\060\016\001\004\076\001\007'

exec "$out/fuzz_decoders" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
