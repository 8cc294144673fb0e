#!/bin/sh
# Usage: scripts/example_test.sh BUILD_DIR WORK_DIR
# Installs the renderer built in BUILD_DIR into WORK_DIR/prefix (a path with a
# space) and builds the example program examples/hello against it the three
# ways a program can: with find_package, with pkg-config, and with the source
# tree as a CMake subdirectory. Runs each build in its own directory, beside
# its three run-time files, on the current display; fails if any step does.
set -eu
root=$(cd "$(dirname -- "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$2
example=$root/examples/hello
font=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix="$work/prefix dir"

step() {
    echo "== example: $1"
}
fail() {
    echo "example_test: $1" >&2
    exit 1
}
# Runs ./hello in directory $1, which must print its light-pixel count.
run_hello() {
    (cd "$1" && ./hello >hello.out 2>hello.err) || {
        cat "$1/hello.err" >&2
        fail "hello in $1 failed"
    }
    grep '^hello: ' "$1/hello.out"
}

step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "install failed"

step "find_package"
cmake -S "$example" -B "$work/find" -DCMAKE_PREFIX_PATH="$prefix" >"$work/find.log" &&
    cmake --build "$work/find" -j 4 >>"$work/find.log" || {
    cat "$work/find.log" >&2
    fail "the find_package build failed"
}
run_hello "$work/find"

step "pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# pkg-config cannot carry some characters of a path: with a quote in it, it
# drops the Cflags and Libs lines without a word; it drops a backslash, and
# leaves a $ unescaped for the shell. In such a checkout only this way is
# left out, and said so.
case "$prefix" in
*[\'\"\\\$\`]*)
    echo "example_test: pkg-config left out: the prefix holds a quote, backslash, \$ or" \
        "backtick, which pkg-config's output cannot carry"
    pkgconfig_ok=no
    ;;
*) pkgconfig_ok=yes ;;
esac
if [ "$pkgconfig_ok" = yes ]; then
    # pkg-config escapes the spaces and non-ASCII bytes in the paths it prints
    # with a backslash, so its output is read by the shell through eval.
    flags=$(pkg-config --cflags --libs text_rendering) || fail "pkg-config text_rendering failed"
    vars=$(pkg-config --variable=shaderdir text_rendering) || fail "no shaderdir in text_rendering.pc"
    eval "set -- $vars"
    shaders=$1
    mkdir -p "$work/pkg-config"
    eval "c++ -std=c++17 -o \"\$work/pkg-config/hello\" \"\$example/main.cpp\" $flags" ||
        fail "the pkg-config build failed"
    cp "$shaders/font_vertshader.glsl" "$shaders/font_fragshader.glsl" "$work/pkg-config/"
    cp "$font" "$work/pkg-config/monospace.ttf"
    run_hello "$work/pkg-config"
fi

step "add_subdirectory"
cmake -S "$example" -B "$work/subdirectory" -DTEXT_RENDERING_SOURCE_DIR="$root" \
    >"$work/subdirectory.log" &&
    cmake --build "$work/subdirectory" -j 4 >>"$work/subdirectory.log" || {
    cat "$work/subdirectory.log" >&2
    fail "the add_subdirectory build failed"
}
run_hello "$work/subdirectory"
