#!/bin/sh
# Installs the Debian packages the project needs, only those missing.
# Quiet and fast when everything is already there.
set -eu

PACKAGES="build-essential cmake pkg-config
libsdl2-dev libx11-dev libglew-dev libgl-dev libgl1-mesa-dri
libstb-dev libunistring-dev zlib1g-dev fonts-dejavu-core fonts-dejavu-extra
fonts-liberation2 fonts-freefont-ttf fonts-noto-core fonts-font-awesome
xvfb xauth xdotool x11-apps imagemagick
googletest libgtest-dev libbenchmark-dev
clang libclang-rt-14-dev time valgrind python3"

# One dpkg-query for all packages; unknown ones print nothing and count as missing.
# shellcheck disable=SC2086
installed=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' $PACKAGES 2>/dev/null |
    awk '$1 == "installed" { print $2 }')
missing=""
for p in $PACKAGES; do
    echo "$installed" | grep -qx "$p" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "setup: installing$missing"
if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
else
    echo "setup: missing packages:$missing; run this script as root or install sudo" >&2
    exit 1
fi
if ! $SUDO apt-get update -qq; then
    echo "setup: apt-get update failed" >&2
    exit 1
fi
# shellcheck disable=SC2086
if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing; then
    echo "setup: could not install:$missing" >&2
    exit 1
fi
