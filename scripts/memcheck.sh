#!/usr/bin/env bash
# Runs every process test with fitsconv under valgrind's memcheck (the
# build of test.sh, without sanitizers).  An invalid read or write, a use
# of an undefined value or a bad free fails the test that ran it (status
# 86); each run's report is kept in build/memcheck/.  Memory still held at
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

logs=build/memcheck
rm -rf "$logs"
mkdir -p "$logs"
export FITSCONV_TEST_WRAPPER="valgrind --tool=memcheck --leak-check=no --error-exitcode=86 --log-file=$PWD/$logs/%p.log"
status=0
build/tests/process_tests --gtest_filter="${1:-*}" --gtest_brief=1 || status=$?

runs=$(find "$logs" -name '*.log' | wc -l)
with_errors=$(grep -L 'ERROR SUMMARY: 0 errors' "$logs"/*.log | wc -l)
echo "memcheck: $runs runs of fitsconv, $with_errors with errors"
grep -h 'ERROR SUMMARY' "$logs"/*.log | sed 's/^==[0-9]*== //' | sort | uniq -c
if [ "$with_errors" -ne 0 ]; then
    grep -L 'ERROR SUMMARY: 0 errors' "$logs"/*.log >&2
    exit 1
fi
exit "$status"

