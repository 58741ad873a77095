#!/usr/bin/env bash
# The one entry point of the project.
#
#   ./dev.sh test    install what is missing, build (debug, ASan+UBSan), run every test
#   ./dev.sh tsan    build with ThreadSanitizer and run the tests labelled "threads"
#   ./dev.sh bench   build optimised and run every benchmark against its anchor
#   ./dev.sh fuzz    build the libFuzzer targets with clang and run each for a while
#   ./dev.sh serve   set up and run the resource server on the embedded default
#                    (from the optimised build, build/release)
#   ./dev.sh setup   only install the Debian packages the project needs
#
# Packages are listed one per line in deps/*.txt (one file per component).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)

log() { printf '== %s\n' "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

setup_packages() {
    local wanted missing=()
    wanted=$(sed -e 's/#.*//' deps/*.txt | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
    for pkg in $wanted; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -qq
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build() {
    local preset=$1
    shift
    cmake --preset "$preset" "$@" >/dev/null
    cmake --build --preset "$preset"
}

cmd=${1:-test}
[ $# -gt 0 ] && shift
case "$cmd" in
setup)
    setup_packages
    ;;
test)
    setup_packages
    build debug
    ctest --preset debug "$@"
    ;;
tsan)
    setup_packages
    build tsan
    ctest --preset tsan "$@"
    ;;
bench)
    setup_packages
    build release
    status=0
    for b in build/release/bench/bench_*; do
        [ -x "$b" ] || continue
        log "$(basename "$b")"
        "$b" "$@" || status=1
    done
    exit $status
    ;;
fuzz)
    setup_packages
    build fuzz
    seconds=${FUZZ_SECONDS:-60}
    for f in build/fuzz/fuzz/fuzz_*; do
        # Programs only: the targets' log folders (<name>_LOG) sit beside them.
        [ -f "$f" ] && [ -x "$f" ] || continue
        name=$(basename "$f")
        [ "$name" = fuzz_make_seeds ] && continue
        # Seeds kept in the source tree (pictures), else the built requests.
        seeds="$ROOT/fuzz/seeds/$name"
        [ -d "$seeds" ] || seeds="$ROOT/build/fuzz/fuzz/seeds"
        log "$name for ${seconds}s"
        corpus="$ROOT/build/fuzz/corpus/$name"
        mkdir -p "$corpus"
        # Inputs up to a whole request (20511 bytes), and for the framing
        # target up to a few pipelined ones (its own seeds choose how the
        # stream is cut; the built requests are added); libFuzzer's default
        # is 4096.
        max_len=20511
        extra=()
        if [ "$name" = fuzz_server_framing ]; then
            max_len=65536
            extra=("$ROOT/build/fuzz/fuzz/seeds")
        fi
        "$f" -max_total_time="$seconds" -max_len="$max_len" "$corpus" "$seeds" "${extra[@]}" \
            2>&1 | tail -3
    done
    ;;
serve)
    if [ -x scripts/serve.sh ]; then
        setup_packages
        # The service runs optimised; the sanitizer build is for the tests.
        cmake --preset release >/dev/null
        cmake --build --preset release --target resource-server resource-client
        TABULO_SERVE_BUILD=$ROOT/build/release exec scripts/serve.sh "$@"
    fi
    echo "serve: the resource server is not part of this tree yet" >&2
    exit 1
    ;;
*)
    sed -n '2,13p' "$0" >&2
    exit 2
    ;;
esac
