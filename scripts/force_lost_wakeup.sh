#!/bin/bash
# Tries to make the demo lose a quit signal. Runs it under gdb on a private
# display, stops it after its first frame at the last step before its wait
# for events (its check of Xlib's queue) or at the wait itself (its poll),
# delivers SIGTERM there and lets it go on. The demo has to end at once: a
# lost wake-up would leave it asleep until the next X event, which never
# comes on a private display. Prints one line a run; exits 1 if any run was
# still going 30 s after the signal (ending at once takes milliseconds; the
# margin is for a loaded machine). Needs gdb. The CTest test force_lost_wakeup
# (label wakeup) runs it on the plain build.
#
#   scripts/force_lost_wakeup.sh [BUILD_DIR] [RUNS]   (defaults: build, 6)
set -eu
cd "$(dirname -- "$0")/.."
build=${1:-build}
runs=${2:-6}

if [ "${FORCE_LOST_WAKEUP_INNER:-}" != 1 ]; then
    if ! command -v gdb >/dev/null 2>&1; then
        echo "force_lost_wakeup: gdb not found (apt-get install gdb)" >&2
        exit 1
    fi
    if [ ! -x "$build/demo" ]; then
        echo "force_lost_wakeup: no $build/demo; run make build first" >&2
        exit 1
    fi
    FORCE_LOST_WAKEUP_INNER=1 exec scripts/with_display.sh "$0" "$build" "$runs"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tr_wakeup_XXXXXX")
trap 'rm -rf "$work"' EXIT
for f in demo monospace.ttf font_vertshader.glsl font_fragshader.glsl; do
    cp "$build/$f" "$work/"
done

# $1: the function to stop in, when the demo's own code calls it.
gdb_script() {
    cat <<EOF
set pagination off
set breakpoint pending on
handle SIGTERM nostop noprint pass
break SDL_GL_SwapWindow
run
delete
python
class FromTheDemo(gdb.Breakpoint):
    def stop(self):
        caller = gdb.selected_frame().older()
        return caller is not None and gdb.solib_name(caller.pc()) is None
FromTheDemo("$1")
end
continue
bt 2
delete
python open("pid", "w").write(str(gdb.selected_inferior().pid))
echo delivering SIGTERM\n
signal SIGTERM
EOF
}

status=0
for stop_in in XEventsQueued poll; do
    gdb_script "$stop_in" >"$work/script.gdb"
    for run in $(seq 1 "$runs"); do
        rm -f "$work/pid" "$work/gdb.out"
        (cd "$work" && exec gdb -q -batch -x script.gdb ./demo >gdb.out 2>&1 </dev/null) &
        gdb_pid=$!
        tries=0
        while ! grep -q "delivering SIGTERM" "$work/gdb.out" 2>/dev/null; do
            if ! kill -0 "$gdb_pid" 2>/dev/null || [ $tries -ge 2400 ]; then
                break
            fi
            tries=$((tries + 1))
            sleep 0.05
        done
        if ! grep -q "delivering SIGTERM" "$work/gdb.out" 2>/dev/null; then
            echo "SIGTERM at $stop_in, run $run: the demo never got there"
            tail -5 "$work/gdb.out"
            [ -s "$work/pid" ] && kill -KILL "$(cat "$work/pid")" 2>/dev/null
            kill "$gdb_pid" 2>/dev/null || true
            wait "$gdb_pid" 2>/dev/null || true
            status=1
            continue
        fi
        sent=$(date +%s%N)
        for _ in $(seq 1 3000); do
            kill -0 "$gdb_pid" 2>/dev/null || break
            sleep 0.01
        done
        took=$((($(date +%s%N) - sent) / 1000000))
        where=$(grep -m1 '^#1' "$work/gdb.out" | sed 's/^#1 *0x[0-9a-f]* in \([a-z_]*\) .* at .*\/\([^/]*\)$/\1 at \2/')
        if kill -0 "$gdb_pid" 2>/dev/null; then
            echo "SIGTERM at $stop_in, run $run: still running ${took} ms later (lost wake-up)"
            kill -KILL "$(cat "$work/pid")" 2>/dev/null || true
            wait "$gdb_pid" 2>/dev/null || true
            status=1
        else
            wait "$gdb_pid" 2>/dev/null || true
            ended=$(grep -o 'exited[^]]*' "$work/gdb.out" | tail -1)
            echo "SIGTERM at $stop_in, run $run: $ended ${took} ms later; stopped in $where"
        fi
    done
done
exit $status
