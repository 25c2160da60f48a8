#!/bin/sh
# Builds one fuzz harness with clang (libFuzzer, ASan, UBSan) and runs it on its seed corpus.
# Usage: run.sh <source root> <harness name> <work dir> <seconds>   (0 seconds: build only)
# tests/fuzz/<name>/ holds harness.cpp, `sources` (the project sources it needs, one a line, each with
# flags of its own after it; a line `harness.cpp FLAGS` gives the harness its own; compile flags for all,
# such as -fno-sanitize=vptr, and link flags such as -lfmt on lines of their own; `#` starts a comment
# line) and corpus/ (the committed seeds). A flag given to one source only keeps the other sources'
# objects shared with the other harnesses. Only those sources are compiled, each
# through ccache when present, so that the fuzz build stays a small part of the whole build. The harnesses
# share their objects: one compiled with the same flags by another harness (in the work dir's parent) is
# used again while no file it was made from has changed since.
set -eu
root=$1
name=$2
out=$3
seconds=$4

# Line tables alone keep file:line in the sanitizers' stack traces and compile a sixth faster than -g.
clang=$(command -v clang++-14 || true)
if [ -z "$clang" ]; then
    echo "fuzz $name: clang++-14 is missing; the fuzz harnesses need clang's libFuzzer (run scripts/install-deps)" >&2
    exit 1
fi
ccache=$(command -v ccache || true)

dir="$root/tests/fuzz/$name"
# spdlog and fmt as the build uses them: their compiled libraries, not spdlog's header-only form, which
# takes a logging file from 5 s to 18 s to compile.
flags="-std=c++20 -O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -DSPDLOG_SHARED_LIB -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL -DFMT_SHARED \
    -include $root/tests/fuzz/source_location_shim.hpp -I$root -I$root/tests -Wno-unused-command-line-argument"
shared="$(dirname "$out")/shared-obj"
mkdir -p "$out/obj" "$out/corpus" "$shared"
objects=""
libs=""
harness_flags=""
compile() {  # source, object
    $ccache "$clang" $flags "$@"
}
# Whether object $1 is newer than every file its dependency list $2 names.
up_to_date() {
    [ -f "$1" ] && [ -f "$2" ] || return 1
    for f in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$2"); do
        [ "$f" -nt "$1" ] && return 1
    done
    return 0
}
while read -r line extra; do
    case $line in
    '' | '#'*) ;;
    -l* | -Wl,*) libs="$libs $line" ;;
    -*) flags="$flags $line" ;;
    harness.cpp) harness_flags=$extra ;;
    *)
        # Flags after a source apply to it alone. The lock keeps two harnesses that run at once from
        # compiling one object twice.
        key=$(printf '%s\n' "$clang $flags $extra $line" | sha1sum | cut -c1-16)
        obj="$shared/$(basename "$line" .cpp)-$key.o"
        (
            flock 9
            if ! up_to_date "$obj" "$obj.d"; then
                compile $extra -MD -MF "$obj.d.tmp" -c "$root/$line" -o "$obj.tmp"
                mv -f "$obj.d.tmp" "$obj.d"
                mv -f "$obj.tmp" "$obj"
            fi
        ) 9>"$obj.lock"
        objects="$objects $obj"
        ;;
    esac
done < "$dir/sources"
compile $harness_flags -c "$dir/harness.cpp" -o "$out/obj/harness.o"
# lld links a harness in a third of ld.bfd's time.
linker=""
if command -v ld.lld >/dev/null; then linker=-fuse-ld=lld; fi
"$clang" $linker -fsanitize=fuzzer,address,undefined "$out/obj/harness.o" $objects $libs -o "$out/fuzz_$name"
[ "$seconds" -gt 0 ] || exit 0

# New inputs go to the work corpus; the committed seeds are read as well.
exec "$out/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/" "$out/corpus" "$dir/corpus"
