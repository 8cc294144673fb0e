#!/bin/sh
# Runs the tests of each build directory given, under a private Xvfb display
# so that windows never open on the user's desktop and CI needs no display.
# With TESTS set, only the tests whose names match that regular expression.
set -eu
cd "$(dirname -- "$0")/.."
root=$(pwd)

# intercept_tls_get_addr=0: with this libasan and glibc, the leak check at exit
# can crash scanning Mesa's thread-local storage.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The path is quoted: a checkout path may hold spaces or colons.
export LSAN_OPTIONS="suppressions=\"$root/tests/lsan.supp\":print_suppressions=0"

status=0
for dir in "$@"; do
    echo "== tests in $dir"
    scripts/with_display.sh \
        ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" ${TESTS:+-R "$TESTS"} || status=1
done
exit $status
