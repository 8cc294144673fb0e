#!/bin/sh
# Runs the tests of each build directory given with ctest, every core busy,
# printing the output of any test that fails. CTest itself starts the tests'
# private Xvfb display and gives the sanitizer build its options, so this is
# plain ctest. With TESTS set, only the tests whose names match that regular
# expression (and the display's set-up and clean-up).
set -eu
cd "$(dirname -- "$0")/.."

status=0
for dir in "$@"; do
    echo "== tests in $dir"
    ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" ${TESTS:+-R "$TESTS"} || status=1
done
exit $status
