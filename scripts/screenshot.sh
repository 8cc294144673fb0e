#!/bin/sh
# Usage: scripts/screenshot.sh BUILD_DIR OUT.png
# Runs the demo from BUILD_DIR on a private Xvfb display, in a temporary
# directory holding copies of its three run-time files, waits until its window
# shows the text, captures just that window into OUT.png and ends the demo with
# SIGTERM.
set -eu
# shellcheck source=scripts/runtime_files.sh
. "$(dirname -- "$0")/runtime_files.sh"

if [ "${1:-}" != "--inside" ]; then
    if [ $# -ne 2 ]; then
        echo "usage: $0 BUILD_DIR OUT.png" >&2
        exit 2
    fi
    build=$(cd "$1" && pwd)
    mkdir -p "$(dirname "$2")"
    out="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
    exec "$(dirname -- "$0")/with_display.sh" sh "$0" --inside "$build" "$out"
fi

build=$2
out=$3
fail() {
    echo "screenshot: $*" >&2
    [ -s "$tmp/demo.err" ] && sed 's/^/screenshot: demo: /' "$tmp/demo.err" >&2
    exit 1
}

tmp=$(mktemp -d)
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

copy_runtime_files "$build" "$tmp" || exit 1
(cd "$tmp" && exec "$build/demo" >demo.out 2>demo.err) &
pid=$!

# The window: found by the demo's process id (SDL sets _NET_WM_PID) and title.
wid=""
tries=0
while [ -z "$wid" ]; do
    kill -0 "$pid" 2>/dev/null || fail "the demo ended before opening its window"
    [ $tries -lt 200 ] || fail "no demo window after 20 s"
    tries=$((tries + 1))
    sleep 0.1
    wid=$(xdotool search --all --pid "$pid" --name '^test render$' 2>/dev/null | head -n 1) || true
done

# Standard output is a file here, so the trace lines only show at exit. Wait
# instead until two captures in a row are alike and hold more than one colour:
# the first frame and the redraws that follow the window's mapping are done.
prev="$tmp/prev.ppm"
shot="$tmp/shot.ppm"
tries=0
while :; do
    [ $tries -lt 100 ] || fail "the window never settled"
    tries=$((tries + 1))
    sleep 0.2
    import -silent -window "$wid" -depth 8 "ppm:$shot" || fail "import failed"
    if [ -f "$prev" ] && cmp -s "$shot" "$prev" && [ "$(identify -format %k "$shot")" -gt 1 ]; then
        break
    fi
    mv "$shot" "$prev"
done

kill -TERM "$pid"
tries=0
while kill -0 "$pid" 2>/dev/null; do
    [ $tries -lt 100 ] || fail "the demo did not end after SIGTERM"
    tries=$((tries + 1))
    sleep 0.1
done
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "the demo ended with status $status"

# -strip: no time stamps, so an unchanged window gives an unchanged file.
convert "$shot" -strip "$out"
echo "screenshot: wrote $out"
