#!/bin/sh
# Usage: scripts/example_test.sh BUILD_DIR WORK_DIR
# Installs the renderer built in BUILD_DIR (a static or a shared build) into
# WORK_DIR/prefix (a path with a space), and builds the other kind in WORK_DIR
# with absolute install directories and installs it with make install. For
# each kind, builds the example programs examples/hello (hello in C++,
# hello_c in C) against it with find_package and with pkg-config, and a C-only
# CMake project whose own global is named ren; checks that only ren.h is
# installed, that it compiles as C11 and C++ beside a program's own names for
# the renderer's internals and includes no SDL header, and that the library
# gives a program only ren.h's five calls (the shared one: under its soname).
# Then builds the programs with the source tree as a CMake subdirectory, once
# static and once shared. Runs each build in its own directory, beside its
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
# in a program whose own names are those of the renderer's internals, with
# no flags but its include directory, and includes no header of SDL's.
check_header() {
    headers=$(cd "$1/include" && find . -type f | sort)
    [ "$headers" = ./text_rendering/ren.h ] || fail "headers installed into $1: $headers"
    cat >"$work/own_names.c" <<'PROGRAM'
#include <text_rendering/ren.h>
int ren, ren_record, shader_compile, shader_compile_error, shader_link_error;
int update_font_texture, ren_draw_font_stack, ren_check_context, ren_set_scissor;
int ren_compile_program, ren_texturer_2d, ren_gl_entry_points, font_atlas, vtstack, GLuint;
int own_names(void) { return REN_UNIFORM + TEXT_RENDERING_VERSION_MAJOR; }
PROGRAM
    cp "$work/own_names.c" "$work/own_names.cpp"
    cc -std=c11 -Wall -Wextra -pedantic -Werror -I"$1/include" -c -o "$work/own_names.o" \
        "$work/own_names.c" || fail "ren.h does not compile as C11 beside the program's names"
    c++ -std=c++17 -Wall -Wextra -pedantic -Werror -I"$1/include" -c -o "$work/own_names.o" \
        "$work/own_names.cpp" || fail "ren.h does not compile as C++ beside the program's names"
    included=$(cc -std=c11 -I"$1/include" -M "$work/own_names.c") || fail "cc -M failed"
    case "$included" in
    *SDL*) fail "ren.h includes a header of SDL's: $included" ;;
    esac
}

# The library in prefix $1 gives a program ren.h's five calls and nothing
# else: the static one holds no other global name a program's own could meet
# (the weak or unique copies of libstdc++'s std:: templates, and the type
# information of function types a sanitizer build adds, are names no program
# defines itself), the shared one exports no other and is named by its
# soname.
check_library() {
    five="ren_free ren_init ren_render_text ren_strerror ren_update_viewport "
    if [ "$2" = static ]; then
        [ ! -e "$1/lib/libtext_rendering.so" ] || fail "a static install holds a shared library"
        globals=$(nm -g --defined-only "$1/lib/libtext_rendering.a" |
            awk 'NF == 3 && !($2 ~ /^[WVu]$/ && $3 ~ /^_Z(ZNSt|NSt|St|TI|TS)/) {print $3}' |
            sort | tr '\n' ' ')
        [ "$globals" = "$five" ] ||
            fail "libtext_rendering.a holds global names other than ren.h's five calls: $globals"
        return
    fi
    [ ! -e "$1/lib/libtext_rendering.a" ] || fail "a shared install holds the static library"
    version=$(version_of "$1")
    [ -f "$1/lib/libtext_rendering.so.$version" ] || fail "no libtext_rendering.so.$version"
    soname=$(readelf -d "$1/lib/libtext_rendering.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    case "$soname" in
    libtext_rendering.so.[0-9]*) ;;
    *) fail "libtext_rendering.so's soname is '$soname'" ;;
    esac
    if [ "$(readlink "$1/lib/libtext_rendering.so")" != "$soname" ] ||
        [ "$(readlink "$1/lib/$soname")" != "libtext_rendering.so.$version" ]; then
        fail "libtext_rendering.so does not link to $soname, and it to libtext_rendering.so.$version"
    fi
    exported=$(nm -D --defined-only "$1/lib/libtext_rendering.so" | awk '{print $3}' | sort |
        tr '\n' ' ')
    [ "$exported" = "$five" ] ||
        fail "libtext_rendering.so exports other than ren.h's five calls: $exported"
}

# For the shared library in prefix $1: program $2 loads it by its soname.
check_loads_soname() {
    soname=$(readelf -d "$1/lib/libtext_rendering.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    readelf -d "$2" | grep -F "Shared library: [$soname]" || fail "$2 does not load $soname"
}

# Builds both programs against prefix $1 with find_package into $work/$2;
# hello_c first alone, which must bring its run-time files too.
build_find() {
    {
        cmake -S "$example" -B "$work/$2" -DCMAKE_PREFIX_PATH="$1" &&
            cmake --build "$work/$2" -j 4 --target hello_c
    } >"$work/$2.log" || {
        cat "$work/$2.log" >&2
        fail "the find_package build of hello_c against $1 failed"
    }
    for file in monospace.ttf font_vertshader.glsl font_fragshader.glsl; do
        [ -f "$work/$2/$file" ] || fail "hello_c built alone has no $file beside it"
    done
    cmake --build "$work/$2" -j 4 >>"$work/$2.log" || {
        cat "$work/$2.log" >&2
        fail "the find_package build against $1 failed"
    }
}

# A C-only CMake project against prefix $1, in $work/$2: it links the
# renderer with nothing but text_rendering::text_rendering, keeps its own
# global named ren, and finding the package sets none of its SDL2_* or
# GLEW_* variables.
build_own() {
    src="$work/$2-src"
    mkdir -p "$src"
    cat >"$src/own_ren.c" <<'PROGRAM'
#include <stdio.h>
#include <text_rendering/ren.h>
int ren = 42; /* the program's own */
int main(void)
{
    printf("ren=%d, %s\n", ren, ren_strerror());
    return 0;
}
PROGRAM
    cat >"$src/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.25)
project(own LANGUAGES C)
find_package(text_rendering REQUIRED)
get_cmake_property(variables VARIABLES)
get_cmake_property(cache_variables CACHE_VARIABLES)
foreach(variable IN LISTS variables cache_variables)
    if(variable MATCHES "^(SDL2|GLEW)_")
        message(FATAL_ERROR "find_package(text_rendering) set the program's ${variable}")
    endif()
endforeach()
add_executable(own_ren own_ren.c)
target_link_libraries(own_ren PRIVATE text_rendering::text_rendering)
PROJECT
    {
        cmake -S "$src" -B "$work/$2" -DCMAKE_PREFIX_PATH="$1" &&
            cmake --build "$work/$2"
    } >"$work/$2.log" 2>&1 || {
        cat "$work/$2.log" >&2
        fail "the C-only project against $1 failed"
    }
    out=$(env "$3" "$work/$2/own_ren") || fail "own_ren against $1 failed"
    [ "$out" = "ren=42, Success" ] || fail "own_ren against $1 printed: $out"
}

# pkg-config cannot carry some characters of a path: with a quote in it, it
# drops the Cflags and Libs lines without a word, and it drops a backslash.
# In such a checkout only the pkg-config builds are left out, and said so.
case "$work" in
*[\'\"\\]*)
    echo "example_test: pkg-config left out: the work directory holds a quote or backslash," \
        "which pkg-config's output cannot carry"
    pkgconfig_ok=no
    ;;
*) pkgconfig_ok=yes ;;
esac

# Runs the command after the -- with pkg-config's output for prefix $1 and
# the packages before the -- as its last arguments. pkg-config escapes the
# spaces and non-ASCII bytes of the paths it prints with a backslash (and
# leaves ( ) $ and ` bare), which xargs reads as the shell would read
# quoted words.
with_pkg_config() {
    pc_path="$1/lib/pkgconfig"
    shift
    packages=
    while [ "$1" != -- ]; do
        packages="$packages $1"
        shift
    done
    shift
    # shellcheck disable=SC2086
    PKG_CONFIG_PATH="$pc_path" pkg-config $packages >"$work/pkg-config.out" ||
        fail "pkg-config$packages failed"
    xargs "$@" <"$work/pkg-config.out"
}

# Builds both programs against prefix $1 with its pkg-config line into
# $work/$2: hello, which calls GL itself, adds gl to it; hello_c is built
# with the renderer's line alone. Beside them, own_names.cpp: a C++ program
# whose own functions are named like the renderer's internals.
build_pkg_config() {
    dir="$work/$2"
    mkdir -p "$dir"
    with_pkg_config "$1" --cflags --libs text_rendering gl -- \
        c++ -std=c++17 -o "$dir/hello" "$example/main.cpp" ||
        fail "the pkg-config build of hello failed"
    with_pkg_config "$1" --cflags --libs text_rendering -- \
        cc -std=c11 -o "$dir/hello_c" "$example/hello_c.c" ||
        fail "the pkg-config build of hello_c failed"
    cat >"$dir/own_names.cpp" <<'PROGRAM'
#include <cstdio>
#include <text_rendering/ren.h>
int update_font_texture() { return 7; }
int ren_draw_font_stack() { return 8; }
int shader_link_error(unsigned int) { return 9; }
int main()
{
    std::printf("%d %d %d %s\n", update_font_texture(), ren_draw_font_stack(),
                shader_link_error(0), ren_strerror());
}
PROGRAM
    with_pkg_config "$1" --cflags --libs text_rendering -- \
        c++ -std=c++17 -o "$dir/own_names" "$dir/own_names.cpp" ||
        fail "the pkg-config build of own_names failed"
    # shellcheck disable=SC2016
    with_pkg_config "$1" --variable=shaderdir text_rendering -- \
        sh -c 'cp "$1/font_vertshader.glsl" "$1/font_fragshader.glsl" "$0"' "$dir" ||
        fail "no shaders in text_rendering.pc's shaderdir"
    cp "$font" "$dir/monospace.ttf"
}

# Every check and build for the renderer of kind $2 (static or shared)
# installed in prefix $1; $3 names its builds.
check_prefix() {
    if [ "$2" = shared ]; then
        path="LD_LIBRARY_PATH=$1/lib"
    else
        path="LD_LIBRARY_PATH="
    fi
    check_header "$1"
    check_library "$1" "$2"

    step "find_package, $2"
    build_find "$1" "find-$3"
    [ "$2" = static ] || check_loads_soname "$1" "$work/find-$3/hello_c"
    run_hello "$work/find-$3" "$1"

    step "a C-only project, $2"
    build_own "$1" "own-$3" "$path"

    if [ "$pkgconfig_ok" = yes ]; then
        step "pkg-config, $2"
        build_pkg_config "$1" "pkg-config-$3"
        [ "$2" = static ] || check_loads_soname "$1" "$work/pkg-config-$3/hello_c"
        run_hello "$work/pkg-config-$3" "$1" "$path"
        out=$(env "$path" "$work/pkg-config-$3/own_names") || fail "own_names failed"
        [ "$out" = "7 8 9 Success" ] || fail "own_names printed: $out"
    fi
}

# The run-time linker's path list cannot carry a colon.
case "$work" in
*:*) fail "the work directory holds a colon, which no library path can carry" ;;
esac

step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "install failed"
if [ -f "$prefix/lib/libtext_rendering.a" ]; then
    kind=static other=shared shared_libs=ON
elif [ -f "$prefix/lib/libtext_rendering.so" ]; then
    kind=shared other=static shared_libs=OFF
else
    fail "no library installed into $prefix"
fi

# The other kind, with the install directories given as absolute paths (as
# some packagers give them), installed by make install; by cmake where the
# path holds a character make's command lines cannot carry ($, a backtick,
# a double quote or a backslash).
other_prefix="$work/$other prefix"
other_build="$work/$other-build"
step "$other library: build and install into $other_prefix"
case "$work" in
*[\"\\\$\`]*)
    echo "example_test: make install left out: the work directory holds \$, a backtick, a" \
        "double quote or a backslash"
    install_other() {
        cmake --build "$other_build" -j 4 --target tr_lib && cmake --install "$other_build"
    }
    ;;
*)
    install_other() {
        make -C "$root" install BUILD="$other_build" PREFIX="$other_prefix" JOBS=4
    }
    ;;
esac
{
    cmake -S "$root" -B "$other_build" -DBUILD_SHARED_LIBS=$shared_libs -DTR_TESTS=OFF \
        -DCMAKE_INSTALL_PREFIX="$other_prefix" -DCMAKE_INSTALL_LIBDIR="$other_prefix/lib" \
        -DCMAKE_INSTALL_INCLUDEDIR="$other_prefix/include" \
        -DCMAKE_INSTALL_DATADIR="$other_prefix/share" && install_other
} >"$other_build.log" 2>&1 || {
    cat "$other_build.log" >&2
    fail "the $other library's build or install failed"
}
if [ "$pkgconfig_ok" = yes ]; then
    libdir=$(with_pkg_config "$other_prefix" --variable=libdir text_rendering -- printf %s)
    [ "$libdir" = "$other_prefix/lib" ] ||
        fail "text_rendering.pc gives libdir $libdir, not $other_prefix/lib"
fi

check_prefix "$prefix" "$kind" "$kind"
check_prefix "$other_prefix" "$other" "$other"

for shared_libs in OFF ON; do
    step "add_subdirectory, BUILD_SHARED_LIBS=$shared_libs"
    dir="$work/subdirectory-$shared_libs"
    {
        cmake -S "$example" -B "$dir" -DTEXT_RENDERING_SOURCE_DIR="$root" \
            -DBUILD_SHARED_LIBS=$shared_libs && cmake --build "$dir" -j 4
    } >"$dir.log" 2>&1 || {
        cat "$dir.log" >&2
        fail "the add_subdirectory build with BUILD_SHARED_LIBS=$shared_libs failed"
    }
    run_hello "$dir" "$prefix"
done
