#!/usr/bin/env bash
# Runs every process test with fitsconv under valgrind's memcheck (the
# build of test.sh, without sanitizers).  An invalid read or write, a use
# of an undefined value or a bad free fails the test that ran it (status
# 86); the reports are kept in build/memcheck.log.  Memory still held at
# a fatal exit is expected and not reported.
#
#   scripts/memcheck.sh [gtest filter]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
command -v valgrind >/dev/null || {
    echo "installing: valgrind" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind >/dev/null
}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DFITSCONV_WERROR=ON >/dev/null
cmake --build build -j2 >/dev/null

# valgrind writes its reports to descriptor 9, open here on one log: a log
# file of its own would take the lowest free descriptor, which is standard
# output itself in the tests that start fitsconv with it closed.
log=build/memcheck.log
: >"$log"
exec 9>>"$log"
export FITSCONV_TEST_WRAPPER="valgrind --tool=memcheck --leak-check=no --error-exitcode=86 --log-fd=9"
status=0
build/tests/process_tests --gtest_filter="${1:-*}" --gtest_brief=1 || status=$?
exec 9>&-

runs=$(grep -c 'ERROR SUMMARY' "$log" || true)
clean=$(grep -c 'ERROR SUMMARY: 0 errors' "$log" || true)
echo "memcheck: $runs runs of fitsconv, $((runs - clean)) with errors (reports in $log)"
if [ "$runs" -ne "$clean" ]; then
    grep -B30 'ERROR SUMMARY: [1-9]' "$log" >&2
    exit 1
fi
exit "$status"
