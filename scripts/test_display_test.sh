#!/bin/sh
# Usage: scripts/test_display_test.sh CASE DIR
# The tests' display server (scripts/test_display.sh) leaves nothing behind.
# DIR is a scratch directory of this test's own. The cases:
#   orphan   a run interrupted before its clean-up (the process that started
#            the server ends at once): the watcher ends the server and removes
#            the display directory
#   stopped  after `stop`, the server, its socket file and the display
#            directory are gone
#   stale    a server left by a run whose watcher died too is ended by the
#            next `start` in the same directory
# Each waits for the state it checks (the directory gone, the server gone),
# with a generous deadline, so a loaded machine only makes it slower.
set -eu
[ $# -eq 2 ] || { echo "usage: $0 orphan|stopped|stale DIR" >&2; exit 2; }
case=$1
mkdir -p "$2"
scratch=$(cd "$2" && pwd)
dir=$scratch/display
script=$(cd "$(dirname -- "$0")" && pwd)/test_display.sh

pid=""
fail() {
    echo "FAIL: $*" >&2
    "$script" stop "$dir" 2>/dev/null || true
    if [ -n "$pid" ] && ! server_gone; then
        kill -KILL "$pid" 2>/dev/null || true
    fi
    exit 1
}

# Polls "$@" every 0.1 s until it succeeds; false after 60 s.
eventually() {
    n=0
    until "$@"; do
        n=$((n + 1))
        [ $n -le 600 ] || return 1
        sleep 0.1
    done
}

# The server named by start's line in $1 ("test_display: Xvfb PID on :N").
read_started() {
    line=$(cat "$1")
    pid=$(echo "$line" | sed -n 's/^test_display: Xvfb \([0-9]*\) on :\([0-9]*\)$/\1/p')
    number=$(echo "$line" | sed -n 's/^test_display: Xvfb \([0-9]*\) on :\([0-9]*\)$/\2/p')
    [ -n "$pid" ] && [ -n "$number" ] || fail "start printed: $line"
    started=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f20) || true
    socket=$(socket_id)
    [ -n "$started" ] && [ -n "$socket" ] || fail "Xvfb $pid (:$number) not serving after start"
}

# The identity of display $number's socket file (inode and change time).
socket_id() {
    stat -c '%i %z' "/tmp/.X11-unix/X$number" 2>/dev/null || true
}

# Whether that server has ended and its socket file is gone (a file there
# now is a new server's).
server_gone() {
    now=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f20) || true
    if [ -n "$now" ] && [ "$now" = "$started" ] && grep -q Xvfb "/proc/$pid/cmdline" 2>/dev/null; then
        return 1
    fi
    [ "$(socket_id)" != "$socket" ]
}

dir_gone() { [ ! -e "$dir" ]; }

case "$case" in
orphan)
    # The parent starts the server and ends, as an interrupted run does, once
    # this test has seen the server (its line in `started`) and says go.
    rm -f "$scratch/go"
    mkfifo "$scratch/go"
    sh -c '"$1" start "$2" >"$3"; read -r _ <"$4"' parent "$script" "$dir" \
        "$scratch/started" "$scratch/go" &
    parent=$!
    exec 3>"$scratch/go"
    eventually grep -q "^test_display: " "$scratch/started" || fail "start printed nothing"
    read_started "$scratch/started"
    echo go >&3
    exec 3>&-
    wait "$parent" || true
    # The watcher ends the server, then removes the directory; both are
    # awaited, so neither the order nor the machine's load matters.
    eventually dir_gone || fail "$dir left behind 60 s after the run that started it ended"
    eventually server_gone ||
        fail "Xvfb $pid (:$number) or its socket left 60 s after the run that started it ended"
    ;;
stopped)
    "$script" start "$dir" >"$scratch/started" || fail "start failed"
    read_started "$scratch/started"
    "$script" stop "$dir"
    dir_gone || fail "$dir left after stop"
    server_gone || fail "Xvfb $pid (:$number) or its socket outlived stop"
    ;;
stale)
    "$script" start "$dir" >"$scratch/started" || fail "start failed"
    read_started "$scratch/started"
    # Its watcher dies as a killed run's would; this process stays, so no
    # watcher could end the server now.
    kill -KILL "$(cat "$dir/watcher")" || fail "no watcher of $dir"
    "$script" start "$dir" >"$scratch/again" || fail "the second start failed"
    server_gone || fail "the second start left Xvfb $pid (:$number) serving"
    first=$pid
    read_started "$scratch/again"
    [ "$pid" != "$first" ] || fail "the second start reported the first server"
    "$script" stop "$dir"
    server_gone || fail "Xvfb $pid (:$number) outlived stop"
    ;;
*)
    echo "usage: $0 orphan|stopped|stale DIR" >&2
    exit 2
    ;;
esac
rm -rf "$scratch"
echo "test_display_test $case: passed"
