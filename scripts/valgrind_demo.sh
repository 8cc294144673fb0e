#!/bin/sh
# Usage: scripts/valgrind_demo.sh BUILD_DIR
# Runs the demo from BUILD_DIR under valgrind memcheck on a private Xvfb
# display, resizes its window, ends it in order with SIGTERM, and fails on any
# memory error or definite leak not listed in tests/valgrind.supp.
set -eu
if [ "${1:-}" != "--inside" ]; then
    build=$(cd "$1" && pwd)
    exec xvfb-run -a -s "-screen 0 1280x1024x24" sh "$0" --inside "$build"
fi
build=$2
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d /tmp/tr_valgrind_XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp "$build/monospace.ttf" "$build/font_vertshader.glsl" "$build/font_fragshader.glsl" "$dir"
cd "$dir"

valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --keep-debuginfo=yes --num-callers=30 --suppressions="$root/tests/valgrind.supp" \
    "$build/demo" > demo.out 2> valgrind.log &
pid=$!

fail() {
    echo "valgrind_demo: $1" >&2
    kill -KILL "$pid" 2>/dev/null || true
    tail -n 60 valgrind.log >&2 || true
    exit 1
}

# The window appears and its first frame is drawn (atlas.png is written just
# before it). Standard output goes to a file, so the trace lines show only
# once the demo has exited; they are counted then.
wid=$(timeout 120 xdotool search --sync --all --pid "$pid" --name '^test render$' | head -n 1) ||
    fail "no window"
n=0
while [ ! -s atlas.png ]; do
    n=$((n + 1)); [ $n -le 600 ] || fail "no atlas.png"; sleep 0.1
done
sleep 3
xdotool windowsize "$wid" 600 400
# Give the demo time to take the resize events before the quit event queues.
sleep 5

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "demo under valgrind exited with status $status"
grep -q "ERROR SUMMARY: 0 errors" valgrind.log || fail "valgrind reported errors"
frames=$(($(grep -c '^g: ' demo.out) / 10))
[ "$frames" -ge 2 ] || fail "expected a redraw after the resize, saw $frames frame(s)"
echo "valgrind_demo: no memory errors, no definite leaks"
