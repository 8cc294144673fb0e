#!/bin/sh
# The tests' private X display, as CTest runs them:
#
#   scripts/test_display.sh start DIR       starts Xvfb and records its display
#                                           number in DIR/number (the fixture's
#                                           set-up test)
#   scripts/test_display.sh stop DIR        ends that server, removes DIR (the
#                                           fixture's clean-up test)
#   scripts/test_display.sh run DIR CMD...  runs CMD on that display: DISPLAY
#                                           set, no Wayland, SDL on X11 (the
#                                           tests' launcher)
#
# With no server recorded in DIR, `run` runs CMD unchanged, so that CTest's
# listing of the test cases at build time needs no display.
#
# The server picks a free display number itself (-displayfd) and reports it
# once it accepts connections, so build trees and other servers can start at
# the same time. Started without -auth, it takes local connections from any
# user. It runs in a session of its own with every descriptor on a file in
# DIR, so the set-up test ends while it goes on serving the other tests;
# should the run end without its clean-up test, it ends with the run.
set -eu

usage() {
    echo "usage: $0 start DIR | stop DIR | run DIR COMMAND [ARG...]" >&2
    exit 2
}
[ $# -ge 2 ] || usage
action=$1
dir=$2
shift 2

# The recorded server, if its process is still an Xvfb.
server_alive() {
    [ -f "$dir/pid" ] || return 1
    pid=$(cat "$dir/pid")
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null &&
        grep -q Xvfb "/proc/$pid/cmdline" 2>/dev/null
}

stop_server() {
    if server_alive; then
        pid=$(cat "$dir/pid")
        kill -TERM "$pid" 2>/dev/null || true
        n=0
        while kill -0 "$pid" 2>/dev/null && [ $n -lt 100 ]; do
            n=$((n + 1))
            sleep 0.05
        done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}

case "$action" in
start)
    [ $# -eq 0 ] || usage
    if ! command -v Xvfb >/dev/null 2>&1; then
        echo "test_display: Xvfb not found; run scripts/setup.sh" >&2
        exit 1
    fi
    # A server left by a run that was interrupted before its clean-up.
    stop_server
    mkdir -p "$dir"
    setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
        3>"$dir/number" >"$dir/xvfb.log" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    tries=0
    while ! grep -q '^[0-9][0-9]*$' "$dir/number" 2>/dev/null; do
        if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null || [ $tries -ge 600 ]; then
            echo "test_display: Xvfb did not start" >&2
            cat "$dir/xvfb.log" >&2
            stop_server
            exit 1
        fi
        tries=$((tries + 1))
        sleep 0.1
    done
    # CTest interrupted (Ctrl-C) runs no clean-up test; a watcher in a
    # session of its own ends the server and removes DIR once the process that
    # started it (CTest) is gone, and ends itself once the server has.
    setsid sh -c '
        while kill -0 "$1" 2>/dev/null && grep -q Xvfb "/proc/$2/cmdline" 2>/dev/null; do
            sleep 0.5
        done
        if grep -q Xvfb "/proc/$2/cmdline" 2>/dev/null; then
            kill -TERM "$2" 2>/dev/null
            rm -rf "$3"
        fi
    ' test_display_watch "$PPID" "$(cat "$dir/pid")" "$dir" </dev/null >/dev/null 2>&1 &
    echo "test_display: Xvfb on :$(cat "$dir/number")"
    ;;
stop)
    [ $# -eq 0 ] || usage
    stop_server
    ;;
run)
    [ $# -ge 1 ] || usage
    if [ -f "$dir/number" ]; then
        exec env -u WAYLAND_DISPLAY -u XAUTHORITY DISPLAY=":$(cat "$dir/number")" \
            SDL_VIDEODRIVER=x11 "$@"
    fi
    exec "$@"
    ;;
*)
    usage
    ;;
esac
