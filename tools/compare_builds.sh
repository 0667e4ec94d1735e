#!/usr/bin/env bash
# Compares two builds of fitsconv on random FITS files: every file, with
# every option set of a fixed list, read in each of three ways, is converted
# by both builds, and their standard output (by SHA-256), standard error
# (verbatim) and exit status must agree.
#
#   tools/compare_builds.sh [--keep DIR] OLD_FITSCONV NEW_FITSCONV [COUNT] [SEED]
#
# COUNT files (300) are made by tools/random_fits.py from SEED (1).  The
# three ways: the file named (file), its bytes written into a pipe on
# standard input (pipe), and "-" as the name with the file itself on
# standard input (dash).  A few command lines that need no file are run once.  A run that
# takes longer than 20 seconds (TIMEOUT) is a difference whatever the other
# build did.  Each difference is printed with the file, the way, the options
# and what differs; the last line is "N runs, M differences", a run being
# one command given to both builds.  Exit status 0 when there is no
# difference, 1 when there are, 2 when the comparison itself failed.
# --keep DIR copies every input that showed a difference into DIR, with the
# report.  JOBS sets how many files are compared at once (nproc).
#
# The option sets and the comparison of one file are in compare_runs.py,
# which xargs runs on a few files at a time, several at once.  Both builds are run through a
# link named fitsconv, so the program name that starts each message is the
# same.
set -uo pipefail
export LC_ALL=C

usage() {
    echo "usage: $0 [--keep DIR] OLD_FITSCONV NEW_FITSCONV [COUNT] [SEED]" >&2
    exit 2
}

keep=""
args=()
while [ $# -gt 0 ]; do
    case $1 in
    --keep) [ $# -ge 2 ] || usage; keep=$2; shift 2 ;;
    --keep=*) keep=${1#--keep=}; shift ;;
    -*) usage ;;
    *) args+=("$1"); shift ;;
    esac
done
[ ${#args[@]} -ge 2 ] && [ ${#args[@]} -le 4 ] || usage
count=${args[2]:-300}
seed=${args[3]:-1}
[[ $count =~ ^[0-9]+$ ]] && [[ $seed =~ ^[0-9]+$ ]] || usage
jobs=${JOBS:-$(nproc)}
tools=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/compare-builds.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/old" "$work/new" "$work/inputs" "$work/reports" "$work/counts"
for side in old new; do
    binary=${args[0]}
    [ "$side" = new ] && binary=${args[1]}
    if [ ! -f "$binary" ] || [ ! -x "$binary" ]; then
        echo "$0: $binary is not an executable file" >&2
        exit 2
    fi
    ln -s "$(readlink -f "$binary")" "$work/$side/fitsconv"
done

start=$(date +%s)
python3 "$tools/random_fits.py" "$work/inputs" "$count" "$seed" || exit 2
echo "comparing ${args[0]} (old) with ${args[1]} (new):" \
    "$count files from seed $seed, $jobs at once"

# The command lines without an input file, then the files, in parallel.
python3 "$tools/compare_runs.py" "$work" --lone || exit 2
find "$work/inputs" -type f -print0 | sort -z |
    xargs -0 -n 4 -P "$jobs" python3 "$tools/compare_runs.py" "$work"

runs=0 diffs=0 done=0
while read -r r d; do
    runs=$((runs + r)) diffs=$((diffs + d)) done=$((done + 1))
done < <(cat "$work"/counts/*)
if [ "$done" -ne $((count + 1)) ]; then
    echo "$0: only $((done - 1)) of $count files were compared" >&2
    exit 2
fi

cat "$work/reports/lone.txt"
find "$work/reports" -name '[0-9]*.txt' -print0 | sort -z | xargs -0 -r cat >"$work/files.txt"
cat "$work/files.txt"
if [ -n "$keep" ] && [ "$diffs" -gt 0 ]; then
    mkdir -p "$keep"
    for r in "$work"/reports/[0-9]*.txt; do
        [ -s "$r" ] && cp "$work/inputs/$(basename "$r" .txt)" "$keep/"
    done
    cat "$work/reports/lone.txt" "$work/files.txt" >"$keep/differences.txt"
    echo "inputs with differences kept in $keep (report: $keep/differences.txt)"
fi
echo "$(($(date +%s) - start)) seconds"
echo "$runs runs, $diffs differences"
[ "$diffs" -eq 0 ]
