#!/bin/sh
# The tests' private X display: the one place that starts the tests' Xvfb, for
# CTest's fixture, for scripts/with_display.sh and for the demo tests' own
# servers (tests/demo_support.cpp).
#
#   scripts/test_display.sh start DIR [ARG...]
#                                           starts Xvfb and records it in DIR:
#                                           its display number in DIR/number,
#                                           its process in DIR/pid, its
#                                           watcher's in DIR/watcher; prints
#                                           "test_display: Xvfb PID on :N".
#                                           ARGs go on Xvfb's command line
#                                           (a second screen: -screen 1 WxHxD)
#   scripts/test_display.sh stop DIR        ends that server, removes DIR
#   scripts/test_display.sh run DIR CMD...  runs CMD on that display: DISPLAY
#                                           set, no Wayland, SDL on X11, and
#                                           TMPDIR a directory of its own
#
# With no server recorded in DIR, `run` runs CMD unchanged, so that CTest's
# listing of the test cases at build time needs no display.
#
# The server picks a free display number itself (-displayfd) and reports it
# once it accepts connections, so build trees and other servers can start at
# the same time. Started without -auth, it takes local connections from any
# user. It runs in a session of its own with every descriptor on a file in
# DIR, so `start` ends while it goes on serving. A watcher in a session of its
# own, out of reach of a Ctrl-C, ends it and removes DIR once the process that
# ran `start` is gone (CTest interrupted before its clean-up test, a test
# process killed): within a second, with its X socket and lock file.
# `start` first ends a server a previous run left in DIR.
#
# `run` execs CMD with TMPDIR (and GoogleTest's TEST_TMPDIR) set to a new
# directory under TMPDIR (or /tmp), which another watcher removes once CMD's
# process has ended, however it ended, so that an interrupted run leaves no
# scratch directory behind.
set -eu

usage() {
    echo "usage: $0 start DIR [XVFB_ARG...] | stop DIR | run DIR COMMAND [ARG...]" >&2
    exit 2
}
[ $# -ge 2 ] || usage
action=$1
dir=$2
shift 2
script=$(cd "$(dirname -- "$0")" && pwd)/$(basename -- "$0")

# A process's start time, in clock ticks since boot: with its PID, it names
# the process even after the PID has been given to another.
started_at() {
    sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20
}

# Whether process $1 has not ended (a zombie has).
running() {
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$state" ] && [ "$state" != Z ]
}

# Whether process $1, started at $2, is still that process (not ended, not a
# zombie, not a new process with its PID): the server, or the shell's fork
# about to become it.
is_server() {
    [ -n "$1" ] && [ "$(started_at "$1")" = "$2" ] && running "$1"
}

# Whether a server listens on display $1 (Xlib tries the abstract socket first).
listened() {
    grep -q " @/tmp/.X11-unix/X$1\$" /proc/net/unix
}

# Ends Xvfb $1 (started at $2, display $3): TERM, which removes its socket
# file, then after 5 s KILL, and that file removed here unless a new server
# has the number. (With -displayfd the server makes no lock file.)
end_server() {
    for sig in TERM KILL; do
        is_server "$1" "$2" || break
        kill -"$sig" "$1" 2>/dev/null || true
        n=0
        while is_server "$1" "$2" && [ $n -lt 100 ]; do
            n=$((n + 1))
            sleep 0.05
        done
    done
    if [ -n "$3" ] && ! listened "$3"; then
        rm -f "/tmp/.X11-unix/X$3"
    fi
}

# The server recorded in DIR, if any, ended; DIR removed.
stop_server() {
    if [ -f "$dir/started" ]; then
        end_server "$(cat "$dir/pid")" "$(cat "$dir/started")" "$(cat "$dir/number" 2>/dev/null)"
    fi
    rm -rf "$dir"
}

case "$action" in
start)
    if ! command -v Xvfb >/dev/null 2>&1; then
        echo "test_display: Xvfb not found; run scripts/setup.sh" >&2
        exit 1
    fi
    stop_server
    mkdir -p "$dir"
    # Interrupted while starting, it leaves no server: this trap, or, when
    # this script is killed, the watcher, which starts the server itself (so
    # no moment has a server without it) and ends it once PARENT is gone.
    trap 'stop_server; exit 1' INT TERM HUP
    (setsid "$script" watch-server "$dir" "$PPID" "$@" </dev/null >/dev/null 2>&1 &
        echo $! >"$dir/watcher")
    tries=0
    while [ ! -s "$dir/started" ]; do
        if [ $tries -ge 600 ]; then
            echo "test_display: Xvfb did not start" >&2
            stop_server
            exit 1
        fi
        tries=$((tries + 1))
        sleep 0.05
    done
    pid=$(cat "$dir/pid")
    while ! grep -q '^[0-9][0-9]*$' "$dir/number" 2>/dev/null; do
        if ! running "$pid" || [ $tries -ge 600 ]; then
            echo "test_display: Xvfb did not start" >&2
            cat "$dir/xvfb.log" >&2
            stop_server
            exit 1
        fi
        tries=$((tries + 1))
        sleep 0.1
    done
    number=$(cat "$dir/number")
    trap - INT TERM HUP
    echo "test_display: Xvfb $pid on :$number"
    ;;
watch-server)
    # DIR PARENT [XVFB_ARG...]: starts the server, records it in DIR, and ends
    # it once PARENT is gone. Its display number, for the clean-up after a
    # KILL, is read while DIR holds it.
    [ $# -ge 1 ] || usage
    parent=$1
    shift
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset "$@" \
        3>"$dir/number" >"$dir/xvfb.log" 2>&1 </dev/null &
    pid=$!
    echo "$pid" >"$dir/pid.new" && mv "$dir/pid.new" "$dir/pid"
    started_at "$pid" >"$dir/started.new" && mv "$dir/started.new" "$dir/started"
    set -- "$parent" "$pid" "$(cat "$dir/started")"
    number=""
    while kill -0 "$1" 2>/dev/null && is_server "$2" "$3"; do
        [ -n "$number" ] || number=$(grep -s '^[0-9][0-9]*$' "$dir/number" || true)
        sleep 0.5
    done
    if is_server "$2" "$3"; then
        [ -n "$number" ] || number=$(grep -s '^[0-9][0-9]*$' "$dir/number" || true)
        end_server "$2" "$3" "$number"
        rm -rf "$dir"
    fi
    ;;
stop)
    [ $# -eq 0 ] || usage
    stop_server
    ;;
run)
    [ $# -ge 1 ] || usage
    if [ -f "$dir/number" ]; then
        # Until its watcher runs, a Ctrl-C would leave the directory: the
        # signals wait (ignored) for those few steps.
        trap '' INT TERM HUP
        tmp=$(mktemp -d "${TMPDIR:-/tmp}/tr_test_XXXXXX")
        # Others may pass through it, not list it: a test that runs a program
        # as another user gives that user a directory of its own inside.
        chmod 711 "$tmp"
        (setsid "$script" watch-run "$tmp" "$$" </dev/null >/dev/null 2>&1 &)
        trap - INT TERM HUP
        exec env -u WAYLAND_DISPLAY -u XAUTHORITY DISPLAY=":$(cat "$dir/number")" \
            SDL_VIDEODRIVER=x11 TMPDIR="$tmp" TEST_TMPDIR="$tmp" "$@"
    fi
    exec "$@"
    ;;
watch-run)
    # TMP PID: removes TMP once process PID has ended. A process it started
    # may still be ending (killed with it) and write one more file: try again.
    [ $# -eq 1 ] || usage
    while kill -0 "$1" 2>/dev/null; do
        sleep 0.2
    done
    n=0
    until rm -rf "$dir" 2>/dev/null || [ $n -ge 50 ]; do
        n=$((n + 1))
        sleep 0.1
    done
    ;;
*)
    usage
    ;;
esac
