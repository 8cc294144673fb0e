#!/bin/sh
# Usage: scripts/test_display_orphan_test.sh DIR
# The tests' display server ends by itself once the run that started it is
# gone: a CTest run interrupted before its clean-up test leaves no Xvfb and no
# display directory behind. DIR is a scratch directory of this test's own.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1/display
script=$(cd "$(dirname -- "$0")" && pwd)/test_display.sh

# A parent that starts the server and ends at once, as an interrupted run
# does (the ':' keeps the shell from handing its process to the script).
sh -c '"$1" start "$2" >/dev/null; :' parent "$script" "$dir"
pid=$(cat "$dir/pid")
grep -q Xvfb "/proc/$pid/cmdline" || { echo "FAIL: no Xvfb started" >&2; exit 1; }
n=0
while grep -q Xvfb "/proc/$pid/cmdline" 2>/dev/null; do
    n=$((n + 1))
    if [ $n -gt 100 ]; then
        echo "FAIL: Xvfb $pid still serves 10 s after the run that started it ended" >&2
        "$script" stop "$dir"
        exit 1
    fi
    sleep 0.1
done
if [ -e "$dir" ]; then
    echo "FAIL: $dir left behind" >&2
    exit 1
fi
rmdir "$1" 2>/dev/null || true
echo "test_display_orphan: the server ended $((n * 100)) ms or less after its run"
