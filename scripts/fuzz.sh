#!/bin/sh
# Builds the libFuzzer targets in build-fuzz (clang, ASan, UBSan) and runs
# each for the given number of seconds (default 60), all at once; the text
# drawing target gets its own Xvfb display. Prints each target's executions
# and time from libFuzzer's final statistics, and fails on any finding.
#
#   scripts/fuzz.sh [seconds]
#   scripts/fuzz.sh --build BUILD_DIR
#       only builds the targets, in BUILD_DIR (the plain build's CTest fixture
#       for its fuzz tests)
#   scripts/fuzz.sh --one TARGET SECONDS [BUILD_DIR]
#       one target of a fuzz build already made (build-fuzz by default), in the
#       foreground: the CTest tests labelled fuzz
#   scripts/fuzz.sh --runs TARGET RUNS WORKERS [SECONDS]
#       one target of build-fuzz (already made) for RUNS executions in all,
#       shared by WORKERS processes at once (libFuzzer's -jobs and -workers),
#       each stopping after SECONDS if given; prints the executions summed
#       over the workers, and fails on any finding
#
# Corpora grow in build-fuzz/fuzz-run/corpus/<target> (seeded from
# fuzz/corpus/<target>); inputs that fail are saved in build-fuzz/fuzz-run/findings.
# With --one, both are under BUILD_DIR/fuzz-run/one/<target>; with --runs,
# under build-fuzz/fuzz-run/runs/<target>, with each worker's log.
set -eu
cd "$(dirname -- "$0")/.."
root=$(pwd)

one=""
build_only=""
runs=""
if [ "${1:-}" = --runs ]; then
    usage="usage: $0 --runs TARGET RUNS WORKERS [SECONDS]"
    one=${2:?$usage}
    runs=${3:?$usage}
    workers=${4:?$usage}
    limit=${5:-0}
    for v in "$runs" "$workers" "$limit"; do
        case "$v" in
        '' | *[!0-9]*)
            echo "$usage   (whole numbers)" >&2
            exit 2
            ;;
        esac
    done
    if [ "$runs" -lt "$workers" ] || [ "$workers" -lt 1 ]; then
        echo "$usage   (at least one worker, and a run for each)" >&2
        exit 2
    fi
    set -- 1
elif [ "${1:-}" = --build ]; then
    build_only=${2:?usage: $0 --build BUILD_DIR}
    set -- 1
elif [ "${1:-}" = --one ]; then
    one=${2:?usage: $0 --one TARGET SECONDS}
    shift 2
fi
# The targets: the names of fuzz/targets, without its comments.
targets=$(grep -v '^#' fuzz/targets | tr '\n' ' ' | sed 's/ *$//')
if [ -n "$one" ]; then
    case " $targets " in
    *" $one "*) targets=$one ;;
    *)
        echo "fuzz: no target $one (the targets: $targets)" >&2
        exit 2
        ;;
    esac
fi
seconds=${1:-60}
case "$seconds" in
'' | *[!0-9]* | 0)
    echo "usage: $0 [seconds]   (a whole number of seconds, at least 1)" >&2
    exit 2
    ;;
esac

for tool in clang clang++ cmake Xvfb; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "fuzz: $tool not found; run scripts/setup.sh" >&2
        exit 1
    fi
done

build=$root/build-fuzz
if [ -n "$build_only" ]; then
    mkdir -p "$build_only"
    build=$(cd "$build_only" && pwd)
fi
work=$build/fuzz-run
if [ -n "$one" ]; then
    if [ -n "${2:-}" ]; then
        build=$(cd "$2" && pwd)
    fi
    # Each target on its own, so that several run at once.
    work=$build/fuzz-run/one/$one
    if [ -n "$runs" ]; then
        work=$build/fuzz-run/runs/$one
    fi
else
    echo "== fuzz: building in $build"
    mkdir -p "$build"
    if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -DTR_FUZZ=ON -DTR_TESTS=OFF &&
        cmake --build "$build" -j "$(nproc)"; } >"$build/fuzz-build.log" 2>&1; then
        cat "$build/fuzz-build.log" >&2
        echo "fuzz: build failed" >&2
        exit 1
    fi
    [ -z "$build_only" ] || exit 0
fi

# A private temporary directory for the targets' working files, removed at
# the end even when a target crashed before cleaning up after itself.
rm -rf "$work/tmp" "$work/findings"
mkdir -p "$work/tmp" "$work/findings"
trap 'rm -rf "$work/tmp"' EXIT INT TERM

export TMPDIR="$work/tmp"
# intercept_tls_get_addr=0: LeakSanitizer's exit-time scan can crash on the
# dynamic TLS records it keeps for Mesa's threads ("Tracer caught signal 11");
# without them it scans static TLS and the heap as usual.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=\"$root/fuzz/lsan.supp\":print_suppressions=0"

# Each target's extra libFuzzer flags. The text drawing and glyph cache
# targets keep state across inputs (a GL context, the process-wide cache), so
# a leak check after single inputs would scan that state each time; their
# leaks are caught by the check at exit instead.
# A font_load input is 4 control bytes and at most the font's offset table
# and table directory: 12 + 16 * numTables bytes, the count at offset 4.
directory_size() {
    od -An -tu1 -j4 -N2 "$build/monospace.ttf" | awk '{ print 12 + 16 * ($1 * 256 + $2) }'
}
flags_for() {
    case "$1" in
    utf8_decode) echo "-max_len=64" ;;
    render_text) echo "-max_len=4096 -detect_leaks=0" ;;
    glyph_cache) echo "-max_len=2048 -detect_leaks=0" ;;
    font_load) echo "-max_len=$((4 + $(directory_size)))" ;;
    font_glyphs) echo "-max_len=512" ;;
    png_compare) echo "-max_len=2048" ;;
    esac
}

# Starts one target in the background, under its own Xvfb display if it
# draws; its output goes to its log.
start() {
    name=$1
    mkdir -p "$work/corpus/$name"
    (
        cd "$work"
        if [ "$name" = render_text ]; then
            set -- "$root/scripts/with_display.sh"
        else
            set --
        fi
        # shellcheck disable=SC2046
        exec timeout -k 10 $((seconds * 2 + 300)) "$@" "$build/fuzz/fuzz_$name" \
            "corpus/$name" "$root/fuzz/corpus/$name" \
            -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
            -artifact_prefix="findings/$name-" $(flags_for "$name")
    ) >"$work/$name.log" 2>&1 &
    echo $! >"$work/$name.pid"
}

stat_of() {
    sed -n "s/^stat::$1: *//p" "$work/$2.log" | tail -n 1
}

# --runs: the workers share the corpus; each writes fuzz-JOB.log in $work.
if [ -n "$runs" ]; then
    name=$one
    mkdir -p "$work/corpus"
    rm -f "$work"/fuzz-*.log
    if [ "$name" = render_text ]; then
        set -- "$root/scripts/with_display.sh"
    else
        set --
    fi
    rc=0
    # shellcheck disable=SC2046
    (cd "$work" && "$@" "$build/fuzz/fuzz_$name" corpus "$root/fuzz/corpus/$name" \
        -jobs="$workers" -workers="$workers" -runs=$(((runs + workers - 1) / workers)) \
        -max_total_time="$limit" -timeout=60 -print_final_stats=1 \
        -artifact_prefix="findings/$name-" $(flags_for "$name")) >"$work/$name.log" 2>&1 || rc=$?
    total=$(cat "$work"/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
        awk '{ s += $1 } END { print s + 0 }')
    ended=$(grep -l '^stat::number_of_executed_units' "$work"/fuzz-*.log | wc -l)
    found=$(find "$work/findings" -name "$name-*" | head -n 5)
    printf '%s: %s executions in %s of %s workers\n' "$name" "$total" "$ended" "$workers"
    if [ "$rc" -ne 0 ] || [ -n "$found" ] || [ "$ended" -ne "$workers" ]; then
        # The report of the first worker that failed.
        for log in "$work"/fuzz-*.log; do
            report=$(awk '/ERROR: |runtime error:|check failed:|invariant failed:/ { on = 1 } on' \
                "$log" | grep -v '^#' | head -n 60)
            if [ -n "$report" ]; then
                printf '%s\n  (from %s)\n' "$report" "$log" >&2
                break
            fi
        done
        [ -n "$found" ] && echo "  saved input: $found" >&2
        echo "  logs: $work/fuzz-*.log" >&2
        exit 1
    fi
    exit 0
fi

if [ -z "$one" ]; then
    echo "== fuzz: running $targets for $seconds s each"
fi
for name in $targets; do
    start "$name"
done

status=0
for name in $targets; do
    rc=0
    wait "$(cat "$work/$name.pid")" || rc=$?
    rm -f "$work/$name.pid"
    runs=$(stat_of number_of_executed_units "$name")
    rate=$(stat_of average_exec_per_sec "$name")
    added=$(stat_of new_units_added "$name")
    took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/$name.log" | tail -n 1)
    found=$(find "$work/findings" -name "$name-*" | head -n 5)
    if [ "$rc" -eq 0 ] && [ -z "$found" ] && [ -n "$runs" ]; then
        printf '%-12s %10s executions in %4s s (%s/s), %s new corpus inputs\n' \
            "$name" "$runs" "${took:-?}" "${rate:-?}" "${added:-?}"
    else
        status=1
        printf '%-12s FAILED (exit %s) after %s executions\n' "$name" "$rc" "${runs:-?}"
        # The report: from the sanitizer's or libFuzzer's first error line on.
        awk '/ERROR: |runtime error:|check failed:|^==[0-9]+==/ { on = 1 } on' \
            "$work/$name.log" | grep -v '^#' | head -n 60 >&2 || true
        [ -n "$found" ] && echo "  saved input: $found" >&2
        echo "  full log: $work/$name.log" >&2
    fi
done
exit $status
