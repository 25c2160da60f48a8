#!/bin/sh
# Builds the DNS decoder's fuzz harness with clang (libFuzzer, ASan, UBSan) and runs it for a short time.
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
harness="$root/tests/taln_dns/fuzz/fuzz_dns_decoder.cpp"
sources="$root/support/dns/name.cpp $root/support/dns/message.cpp $root/support/error/error.cpp $root/support/text/text.cpp"
# Rebuild only when the harness or the code it builds changed.
if [ ! -x "$out/fuzz_dns_decoder" ] || [ -n "$(find "$root/tests/taln_dns/fuzz" "$root/support/dns" "$root/support/error" \
        "$root/support/text" "$root/support/expected.hpp" -newer "$out/fuzz_dns_decoder" 2>/dev/null)" ]; then
"$clang" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -include "$root/tests/taln_dns/fuzz/source_location_shim.hpp" \
    -I"$root" "$harness" $sources -lfmt -o "$out/fuzz_dns_decoder"
fi

# A few valid messages to start from: a query with the QU bit, an answer using pointers, an mDNS-style
# response with PTR, SRV, TXT and AAAA records, and an OPT record.
seed() { printf "$2" > "$out/corpus/$1"; }
seed query '\022\064\001\000\000\001\000\000\000\000\000\000\007example\003com\000\000\001\200\001'
seed answer '\022\064\204\000\000\001\000\002\000\000\000\000\007Example\003com\000\000\001\200\001\300\014\000\001\200\001\000\000\000\170\000\004\300\000\002\001\003www\300\014\000\005\000\001\000\000\000\074\000\002\300\014'
seed mdns '\000\000\204\000\000\000\000\004\000\000\000\000\007_talnv1\004_udp\005local\000\000\014\000\001\000\000\021\224\000\007\004peer\300\014\300\052\000\041\200\001\000\000\000\170\000\015\000\000\000\000\033\130\004host\300\031\300\052\000\020\200\001\000\000\000\170\000\006\005relay\300\103\000\034\200\001\000\000\000\170\000\020\376\200\000\000\000\000\000\000\000\000\000\000\000\000\000\001'
seed opt '\000\001\000\000\000\000\000\000\000\000\000\001\000\000\051\020\000\000\000\200\000\000\006\000\012\000\002\253\315'

exec "$out/fuzz_dns_decoder" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
