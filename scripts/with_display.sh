#!/bin/sh
# Usage: scripts/with_display.sh COMMAND [ARG...]
# Runs COMMAND on a private Xvfb display (one 1280x1024 screen, 24 bits) and
# ends the server afterwards; exits with COMMAND's status.
#
# The server picks a free display number itself (-displayfd) and reports it
# once it accepts connections, so any number of these, and of the tests' own
# servers, can start at the same time. (xvfb-run -a picks a number first and
# starts the server after, so two started together can pick the same one.)
# Started without -auth, the server takes local connections from any user.
# The command sees only this display: no Wayland, SDL on X11.
set -eu

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "with_display: Xvfb not found; run scripts/setup.sh" >&2
    exit 1
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/tr_display_XXXXXX")
xpid=""
cleanup() {
    if [ -n "$xpid" ]; then
        kill -TERM "$xpid" 2>/dev/null || true
        wait "$xpid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$dir/number" >"$dir/xvfb.log" 2>&1 </dev/null &
xpid=$!
tries=0
while ! grep -q '^[0-9][0-9]*$' "$dir/number" 2>/dev/null; do
    if ! kill -0 "$xpid" 2>/dev/null || [ $tries -ge 600 ]; then
        echo "with_display: Xvfb did not start" >&2
        cat "$dir/xvfb.log" >&2
        exit 1
    fi
    tries=$((tries + 1))
    sleep 0.1
done

status=0
env -u WAYLAND_DISPLAY -u XAUTHORITY DISPLAY=":$(cat "$dir/number")" SDL_VIDEODRIVER=x11 \
    "$@" || status=$?
exit $status
