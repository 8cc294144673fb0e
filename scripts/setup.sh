#!/bin/sh
# Installs the Debian packages the project needs, only those missing.
# Quiet and fast when everything is already there.
#
#   scripts/setup.sh run         what the demo needs to build and run (make run)
#   scripts/setup.sh screenshot  that, and what draws the demo on a private
#                                display and captures it (make screenshot)
#   scripts/setup.sh             everything: also the tests, benchmarks, fuzz
#                                targets and font runs (make test, bench, fuzz,
#                                fonts)
#
# Installing needs root: run as root, or as a user who may use sudo. Without
# either it names, on one line, the command to run as root.
set -eu

RUN_PACKAGES="build-essential cmake pkg-config
libsdl2-dev libx11-dev libglew-dev libgl-dev libgl1-mesa-dri
libstb-dev libunistring-dev zlib1g-dev fonts-dejavu-core"
# scripts/screenshot.sh: Xvfb for the display, xdotool to find the window,
# ImageMagick's import, identify and convert to capture it.
SCREENSHOT_PACKAGES="xvfb xdotool imagemagick"
MORE_PACKAGES="fonts-dejavu-extra
fonts-liberation2 fonts-freefont-ttf fonts-noto-core fonts-font-awesome
xauth x11-apps
googletest libgtest-dev libbenchmark-dev
clang libclang-rt-14-dev time valgrind gdb python3"

case "${1:-all}" in
run) set_name=run PACKAGES=$RUN_PACKAGES ;;
screenshot) set_name=screenshot PACKAGES="$RUN_PACKAGES $SCREENSHOT_PACKAGES" ;;
all) set_name=all PACKAGES="$RUN_PACKAGES $SCREENSHOT_PACKAGES $MORE_PACKAGES" ;;
*)
    echo "usage: $0 [run|screenshot|all]" >&2
    exit 2
    ;;
esac

# One dpkg-query for all packages; unknown ones print nothing and count as missing.
# shellcheck disable=SC2086
installed=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' $PACKAGES 2>/dev/null |
    awk '$1 == "installed" { print $2 }')
missing=""
for p in $PACKAGES; do
    echo "$installed" | grep -qx "$p" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

# $1 in single quotes for sh, any character kept as it is.
quote() {
    printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# The command that runs this script as root, for a user to copy: the script's
# absolute path in double quotes inside su's single-quoted command when no
# character of it means something there, fully quoted otherwise.
root_command() {
    self=$(cd "$(dirname -- "$0")" && pwd)/$(basename -- "$0")
    case "$self" in
    *[\'\"\$\`\\]*) inner="sh $(quote "$self") $set_name" ;;
    *) inner="sh \"$self\" $set_name" ;;
    esac
    printf 'su -c %s' "$(quote "$inner")"
}
# What this script asks of a user who cannot install: one line on standard error.
need_root() {
    echo "setup: missing packages:$missing; to install them, run as root: $(root_command)" >&2
    exit 1
}

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
else
    need_root
fi
if ! $SUDO apt-get update -qq; then
    [ -n "$SUDO" ] && need_root
    echo "setup: apt-get update failed" >&2
    exit 1
fi
echo "setup: installing$missing"
# shellcheck disable=SC2086
if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing; then
    echo "setup: could not install:$missing" >&2
    exit 1
fi
