#!/bin/sh
# Usage: scripts/valgrind_demo.sh BUILD_DIR
# Runs the demo from BUILD_DIR under valgrind memcheck on a private Xvfb
# display, resizes its window, ends it in order with SIGTERM, and fails on any
# memory error or definite leak not listed in tests/valgrind.supp.
#
# Each step waits for what the demo has done, not for a guessed time, so a
# loaded machine only makes it slower: the trace lines reach demo.out as they
# are printed (stdbuf makes the demo's standard output line-buffered), and the
# redraw after the resize is seen in the window itself.
set -eu
# shellcheck source=scripts/runtime_files.sh
. "$(dirname -- "$0")/runtime_files.sh"
if [ "${1:-}" != "--inside" ]; then
    build=$(cd "$1" && pwd)
    exec "$(dirname -- "$0")/with_display.sh" sh "$0" --inside "$build"
fi
build=$2
root=$(cd "$(dirname -- "$0")/.." && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/tr_valgrind_XXXXXX")
pid=""
# The demo and the directory go also when the run is interrupted (sh runs no
# EXIT trap on a signal that has none of its own).
cleanup() {
    [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
copy_runtime_files "$build" "$dir"
cd "$dir"

stdbuf -oL valgrind --vgdb=no --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --keep-debuginfo=yes --num-callers=30 --suppressions="$root/tests/valgrind.supp" \
    "$build/demo" > demo.out 2> valgrind.log &
pid=$!

fail() {
    echo "valgrind_demo: $1" >&2
    kill -KILL "$pid" 2>/dev/null || true
    tail -n 60 valgrind.log >&2 || true
    exit 1
}

# Polls the command "$@" every 0.2 s until it succeeds; fails after 300 s or
# once the demo has ended.
limit=1500
wait_until() {
    what=$1
    shift
    n=0
    until "$@"; do
        kill -0 "$pid" 2>/dev/null || fail "the demo ended while waiting for $what"
        n=$((n + 1))
        [ $n -le $limit ] || fail "no $what after $((limit / 5)) s"
        sleep 0.2
    done
}
traced() { [ "$(grep -c '^g: ' demo.out || true)" -ge "$1" ]; }
# The text drawn (light pixels) in the 100 x 100 box at the lower left of the
# window when it is 600 x 400.
wid=""
text_in_new_box() {
    import -silent -window "$wid" -depth 8 ppm:shot.ppm 2>/dev/null || return 1
    [ "$(identify -format '%w %h' shot.ppm)" = "600 400" ] || return 1
    light=$(convert shot.ppm -crop 100x100+0+300 +repage -colorspace gray \
        -format '%[fx:maxima > 0.7]' info:)
    [ "$light" = 1 ]
}
found_window() {
    wid=$(xdotool search --all --pid "$pid" --name '^test render$' 2>/dev/null | head -n 1) || true
    [ -n "$wid" ]
}

wait_until "window" found_window
wait_until "first frame" traced 10
xdotool windowsize "$wid" 600 400
wait_until "redraw after the resize" text_in_new_box

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "demo under valgrind exited with status $status"
grep -q "ERROR SUMMARY: 0 errors" valgrind.log || fail "valgrind reported errors"
frames=$(($(grep -c '^g: ' demo.out) / 10))
[ "$frames" -ge 2 ] || fail "expected a redraw after the resize, saw $frames frame(s)"
echo "valgrind_demo: no memory errors, no definite leaks"
