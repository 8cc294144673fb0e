# shellcheck shell=sh
# Sourced by the scripts that run the demo or the benchmarks outside the build
# directory: the files the renderer reads from its working directory, which
# the build puts beside the demo.
runtime_files="monospace.ttf font_vertshader.glsl font_fragshader.glsl"

# copy_runtime_files BUILD_DIR DIR: copies them from BUILD_DIR into DIR; on a
# missing one says which and fails.
copy_runtime_files() {
    for f in $runtime_files; do
        if ! cp "$1/$f" "$2/"; then
            echo "$(basename "$0" .sh): no $f in $1; build the project first" >&2
            return 1
        fi
    done
}
