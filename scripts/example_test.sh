#!/bin/sh
# Usage: scripts/example_test.sh BUILD_DIR WORK_DIR
# Installs the renderer built in BUILD_DIR into WORK_DIR/prefix (a path with a
# space) and builds the example programs examples/hello (hello in C++, hello_c
# in C) against it the three ways a program can: with find_package, with
# pkg-config, and with the source tree as a CMake subdirectory. Then builds
# the renderer as a shared library (-DBUILD_SHARED_LIBS=ON) in WORK_DIR,
# installs it into a prefix of its own, checks its soname and that it exports
# only ren.h's five calls, and builds the programs against it with
# find_package and pkg-config. Checks that the installed ren.h, the only
# header installed, compiles as C11 and C++ beside a program's own names for
# the renderer's internals. Runs each build in its own directory, beside its
# three run-time files, on the current display; fails if any step does.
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
# The renderer's version, as its pkg-config file in $1 gives it.
version_of() {
    PKG_CONFIG_PATH="$1/lib/pkgconfig" pkg-config --modversion text_rendering ||
        fail "no version in $1's text_rendering.pc"
}
# Runs ./hello and ./hello_c in directory $1 (with the environment settings
# after it): hello must print its light-pixel count, hello_c the version of
# the renderer in prefix $2 and a trace line for each of its 12 glyphs.
run_hello() {
    dir=$1
    version=$(version_of "$2")
    shift 2
    for program in hello hello_c; do
        (cd "$dir" && env "$@" ./$program >$program.out 2>$program.err) || {
            cat "$dir/$program.err" >&2
            fail "$program in $dir failed"
        }
    done
    grep '^hello: ' "$dir/hello.out"
    grep -x "hello_c: drawn with text_rendering $version" "$dir/hello_c.out" ||
        fail "hello_c in $dir did not say it drew with text_rendering $version"
    [ "$(grep -c '^g: ' "$dir/hello_c.out")" -eq 12 ] ||
        fail "hello_c in $dir traced other than 12 glyphs"
}

# The installed headers are ren.h alone, which compiles as C11 and as C++
# in a program whose own names are those of the renderer's internals.
check_header() {
    headers=$(cd "$1/include" && find . -type f | sort)
    [ "$headers" = ./text_rendering/ren.h ] || fail "headers installed into $1: $headers"
    sdl=$(pkg-config --cflags sdl2) || fail "pkg-config sdl2 failed"
    cat >"$work/own_names.c" <<'PROGRAM'
#include <text_rendering/ren.h>
int ren, ren_record, shader_compile, shader_compile_error, shader_link_error;
int update_font_texture, ren_draw_font_stack, ren_check_context, ren_set_scissor;
int ren_compile_program, ren_texturer_2d, ren_gl_entry_points, font_atlas, vtstack, GLuint;
int own_names(void) { return REN_UNIFORM + TEXT_RENDERING_VERSION_MAJOR; }
PROGRAM
    cp "$work/own_names.c" "$work/own_names.cpp"
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -pedantic -Werror -I"$1/include" $sdl -c -o "$work/own_names.o" \
        "$work/own_names.c" || fail "ren.h does not compile as C11 beside the program's names"
    # shellcheck disable=SC2086
    c++ -std=c++17 -Wall -Wextra -pedantic -Werror -I"$1/include" $sdl -c \
        -o "$work/own_names.o" "$work/own_names.cpp" ||
        fail "ren.h does not compile as C++ beside the program's names"
}

# Builds both programs against prefix $1 with find_package into $work/$2.
build_find() {
    cmake -S "$example" -B "$work/$2" -DCMAKE_PREFIX_PATH="$1" >"$work/$2.log" &&
        cmake --build "$work/$2" -j 4 >>"$work/$2.log" || {
        cat "$work/$2.log" >&2
        fail "the find_package build against $1 failed"
    }
}

# pkg-config cannot carry some characters of a path: with a quote in it, it
# drops the Cflags and Libs lines without a word; it drops a backslash, and
# leaves a $ unescaped for the shell. In such a checkout only the pkg-config
# builds are left out, and said so.
case "$work" in
*[\'\"\\\$\`]*)
    echo "example_test: pkg-config left out: the prefix holds a quote, backslash, \$ or" \
        "backtick, which pkg-config's output cannot carry"
    pkgconfig_ok=no
    ;;
*) pkgconfig_ok=yes ;;
esac

# Builds both programs against prefix $1 with its pkg-config line into
# $work/$2: hello, which calls GL itself, adds gl to it; hello_c is built
# with the renderer's line alone.
build_pkg_config() {
    dir="$work/$2"
    # pkg-config escapes the spaces and non-ASCII bytes in the paths it prints
    # with a backslash, so its output is read by the shell through eval.
    flags=$(PKG_CONFIG_PATH="$1/lib/pkgconfig" pkg-config --cflags --libs text_rendering gl) ||
        fail "pkg-config text_rendering gl failed"
    c_flags=$(PKG_CONFIG_PATH="$1/lib/pkgconfig" pkg-config --cflags --libs text_rendering) ||
        fail "pkg-config text_rendering failed"
    vars=$(PKG_CONFIG_PATH="$1/lib/pkgconfig" pkg-config --variable=shaderdir text_rendering) ||
        fail "no shaderdir in text_rendering.pc"
    eval "set -- $vars"
    shaders=$1
    mkdir -p "$dir"
    eval "c++ -std=c++17 -o \"\$dir/hello\" \"\$example/main.cpp\" $flags" ||
        fail "the pkg-config build of hello failed"
    eval "cc -std=c11 -o \"\$dir/hello_c\" \"\$example/hello_c.c\" $c_flags" ||
        fail "the pkg-config build of hello_c failed"
    cp "$shaders/font_vertshader.glsl" "$shaders/font_fragshader.glsl" "$dir/"
    cp "$font" "$dir/monospace.ttf"
}

step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "install failed"
[ -f "$prefix/lib/libtext_rendering.a" ] || fail "no static library installed"
check_header "$prefix"

step "find_package"
build_find "$prefix" find
run_hello "$work/find" "$prefix"

if [ "$pkgconfig_ok" = yes ]; then
    step "pkg-config"
    build_pkg_config "$prefix" pkg-config
    run_hello "$work/pkg-config" "$prefix"
fi

step "add_subdirectory"
cmake -S "$example" -B "$work/subdirectory" -DTEXT_RENDERING_SOURCE_DIR="$root" \
    >"$work/subdirectory.log" &&
    cmake --build "$work/subdirectory" -j 4 >>"$work/subdirectory.log" || {
    cat "$work/subdirectory.log" >&2
    fail "the add_subdirectory build failed"
}
run_hello "$work/subdirectory" "$prefix"

shared="$work/shared prefix"
step "shared library: build, cmake --install into $shared"
cmake -S "$root" -B "$work/shared-build" -DBUILD_SHARED_LIBS=ON -DTR_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release >"$work/shared-build.log" &&
    cmake --build "$work/shared-build" -j 4 --target tr_shared >>"$work/shared-build.log" &&
    cmake --install "$work/shared-build" --prefix "$shared" >>"$work/shared-build.log" || {
    cat "$work/shared-build.log" >&2
    fail "the shared library's build or install failed"
}
[ ! -e "$shared/lib/libtext_rendering.a" ] || fail "a shared install holds the static library"
check_header "$shared"
version=$(version_of "$shared")
soname=libtext_rendering.so.${version%%.*}
[ -f "$shared/lib/libtext_rendering.so.$version" ] || fail "no libtext_rendering.so.$version"
readelf -d "$shared/lib/libtext_rendering.so" | grep -F "Library soname: [$soname]" ||
    fail "libtext_rendering.so's soname is not $soname"
exported=$(nm -D --defined-only "$shared/lib/libtext_rendering.so" | awk '{print $3}' | sort |
    tr '\n' ' ')
[ "$exported" = "ren_free ren_init ren_render_text ren_strerror ren_update_viewport " ] ||
    fail "libtext_rendering.so exports other than ren.h's five calls: $exported"
# The run-time linker's path list cannot carry a colon.
case "$shared" in
*:*) fail "the work directory holds a colon, which no library path can carry" ;;
esac

step "find_package, shared"
build_find "$shared" find-shared
readelf -d "$work/find-shared/hello_c" | grep -F "Shared library: [$soname]" ||
    fail "hello_c of find_package does not load $soname"
run_hello "$work/find-shared" "$shared"

if [ "$pkgconfig_ok" = yes ]; then
    step "pkg-config, shared"
    build_pkg_config "$shared" pkg-config-shared
    readelf -d "$work/pkg-config-shared/hello_c" | grep -F "Shared library: [$soname]" ||
        fail "hello_c of pkg-config does not load $soname"
    run_hello "$work/pkg-config-shared" "$shared" LD_LIBRARY_PATH="$shared/lib"
fi
