#!/usr/bin/env bash
# Runs every input of a fuzzing corpus through the fuzz target under
# valgrind's memcheck, on a build without the sanitizers (build-memcheck/),
# so that reads and writes outside a buffer, and uninitialised bytes that
# reach standard output, are seen inside the libraries too (zlib and
# libbz2), which the sanitizers do not instrument.
#
#   fuzz/memcheck_corpus.sh [FOLDER...]      (default: fuzz/corpus and the
#                                            last fuzzing session's queue)
#
# Prints one line per input with errors and a count at the end; exits 1 when
# any input had one.  JOBS inputs run at once (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
command -v valgrind >/dev/null || {
    echo "valgrind is missing" >&2
    exit 2
}

cmake -S . -B build-memcheck -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFITSCONV_TESTS=OFF \
    -DFITSCONV_FUZZ=ON >/dev/null
cmake --build build-memcheck --target fitsconv_fuzz -j"$(nproc)" >/dev/null
target=$PWD/build-memcheck/fuzz/fitsconv_fuzz

folders=("$@")
if [ ${#folders[@]} = 0 ]; then
    folders=(fuzz/corpus)
    [ -d build-fuzz/out/default/queue ] && folders+=(build-fuzz/out/default/queue)
    [ -d fuzz/findings ] && folders+=(fuzz/findings)
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
export target logs
one() {
    local log
    log=$logs/$(printf '%s' "$1" | md5sum | cut -c1-16)
    # A run that takes longer than a minute under valgrind is stopped and
    # counted as a hang.
    local status=0
    timeout 60 valgrind -q --error-exitcode=99 --log-file="$log" \
        "$target" "$1" >/dev/null 2>&1 || status=$?
    if [ "$status" = 99 ] || [ "$status" = 124 ] || [ "$status" -gt 128 ]; then
        echo "$1: status $status: $(grep -m1 -E '^==[0-9]+== [A-Z]' "$log" || true)"
    fi
    rm -f "$log"
}
export -f one
inputs=$(find "${folders[@]}" -type f ! -path '*/.state/*' ! -name README.txt ! -name '.*' | wc -l)
find "${folders[@]}" -type f ! -path '*/.state/*' ! -name README.txt ! -name '.*' -print0 |
    xargs -0 -P "${JOBS:-$(nproc)}" -I{} bash -c 'one "$1"' _ {} | tee "$logs/report"
bad=$(wc -l <"$logs/report")
echo "memcheck: $inputs inputs, $bad with errors"
[ "$bad" = 0 ]
