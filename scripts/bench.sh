#!/bin/sh
# Runs the benchmarks of a build directory made by `make bench` and prints one
# table: every figure that has a floor next to the floor measured in the same
# run, and their ratio; then the checks, each against its bound. Progress goes
# to standard error as each program starts; the status is 1 when a check
# fails. Everything runs under a private Xvfb, in a temporary
# directory holding the three run-time files; the trace lines go to /dev/null
# (the whole-process runs of the demo read them from a pseudo-terminal, to see
# the first frame).
#
#   scripts/bench.sh BUILD_DIR
#
# In-process figures are the median of 5 repetitions of benchmarks that time
# our path and its floors in turns (bench/paired.h), so that a busy machine
# slows both alike; start-up figures are the median of several whole-process
# runs, interleaved with the floor's. New glyphs are timed on the calling
# thread's CPU clock until the call returns, under Mesa's defaults (nothing
# sets a driver variable); the rows that end in a glFinish are wall-clock
# figures beside their GL floor; the table's head gives the machine's load and
# llvmpipe's thread count.
set -eu
# shellcheck source=scripts/runtime_files.sh
. "$(dirname -- "$0")/runtime_files.sh"
build=$(cd "${1:?usage: scripts/bench.sh BUILD_DIR}" && pwd)
work=$(mktemp -d /tmp/tr_bench_XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
copy_runtime_files "$build" "$work"

"$(dirname -- "$0")/with_display.sh" python3 "$(dirname -- "$0")/bench_table.py" "$build" "$work"
