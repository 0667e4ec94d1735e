#!/bin/sh
# The same run on any number of threads: fitsconv on one thread and on 2,
# 3 and 8, compared by tools/compare_builds.sh on random files, with every
# option set and every way of reading (named, a pipe, "-"), must agree in
# standard output, standard error and exit status.  Bands and parts of 1
# KiB (FITSCONV_BAND_BYTES) cut even these small files into many parts,
# so that the threads really share them.  Exits 77 (skipped) when python3
# is not installed.
#
#   threads_test.sh FITSCONV SOURCE_DIR [COUNT]
set -eu
fitsconv=$1
compare=$2/tools/compare_builds.sh
count=${3:-8}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if ! command -v python3 >/dev/null 2>&1; then
    [ -z "${CI:-}" ] || fail "python3 is not installed, so the threads cannot be compared"
    echo "python3 is not installed: the threads are not compared"
    exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/threads-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# A fitsconv on N threads, by the variable, so that no command line of the
# comparison changes.
wrapper() {
    cat >"$tmp/threads-$1" <<END
#!/bin/sh
FITSCONV_THREADS=$1 FITSCONV_BAND_BYTES=1K exec "$fitsconv" "\$@"
END
    chmod +x "$tmp/threads-$1"
}

wrapper 1
for n in 2 3 8; do
    wrapper "$n"
    status=0
    JOBS=2 "$compare" "$tmp/threads-1" "$tmp/threads-$n" "$count" "$n" >"$tmp/report-$n" 2>&1 ||
        status=$?
    [ "$status" -eq 0 ] || fail "1 thread against $n: status $status: $(head -40 "$tmp/report-$n")"
    grep -q '^[1-9][0-9]* runs, 0 differences$' "$tmp/report-$n" ||
        fail "1 thread against $n: $(tail -3 "$tmp/report-$n")"
    echo "1 thread against $n: $(tail -1 "$tmp/report-$n")"
done
