#!/bin/sh
# Usage: scripts/with_display.sh COMMAND [ARG...]
# Runs COMMAND on a private Xvfb display (one 1280x1024 screen, 24 bits) and
# ends the server afterwards; exits with COMMAND's status. The server is
# started, and COMMAND run on it, by scripts/test_display.sh, as CTest's tests
# are: any number of these and of the tests' own servers can start at the
# same time, the command sees only this display (no Wayland, SDL on X11) and a
# TMPDIR of its own, and an interrupted run leaves neither server nor files.
set -eu

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi
display=$(cd "$(dirname -- "$0")" && pwd)/test_display.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/tr_display_XXXXXX")
cleanup() {
    "$display" stop "$dir/display" || true
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

"$display" start "$dir/display" >/dev/null
status=0
"$display" run "$dir/display" "$@" || status=$?
exit $status
