#!/bin/sh
# Runs the batch conversions of the README's "Many files, many machines",
# taken from the README itself, on a few files: the two samples (one under
# a name with a blank, one copy in a subfolder) and an empty file that
# fails.  Every image must equal fitsconv's own conversion of its file, the
# failed file must leave an empty image and one error line, and the exit
# statuses and job logs must count the failure.  The Slurm script runs as
# the three tasks of an array of three, with bash, outside Slurm.
#
#   batch_test.sh FITSCONV SOURCE_DIR
#
# Exits 77 (skipped) when GNU parallel is not installed, unless CI is set:
# then that fails the test.
set -eu

fitsconv=$1
source_dir=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if ! command -v parallel >/dev/null 2>&1; then
    [ -z "${CI:-}" ] ||
        fail "GNU parallel is not installed, so the batch commands cannot be run (scripts/deps.sh installs it)"
    echo "GNU parallel is not installed: the README's batch commands are not checked"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/fitsconv-batch-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The commands as the README gives them, with fitsconv found on PATH.
section=$(sed -n '/^## Many files, many machines/,/^## Exit status/p' "$source_dir/README.md")
one_machine=$(printf '%s\n' "$section" | grep -m 1 '^parallel --joblog') ||
    fail "the README has no 'parallel --joblog' command"
from_find=$(printf '%s\n' "$section" | grep -m 1 '^find \. .*| parallel') ||
    fail "the README has no 'find . ... | parallel' command"
file_list=$(printf '%s\n' "$section" | grep -m 1 '^find "$PWD"') ||
    fail "the README has no command that lists the files for Slurm"
printf '%s\n' "$section" | awk '/^#!\/bin\/bash$/ { on = 1 } on && /^```$/ { exit } on' \
    > "$work/convert.sh"
grep -q '^#SBATCH --array' "$work/convert.sh" || fail "the README has no Slurm script"
mkdir "$work/bin"
ln -s "$fitsconv" "$work/bin/fitsconv"
PATH=$work/bin:$PATH
export PATH

"$fitsconv" -quiet "$source_dir/examples/starfield.fits" > "$work/gray.pnm"
"$fitsconv" -quiet "$source_dir/examples/starfield-rgb.fits" > "$work/color.pnm"

# A fresh folder of the files.
files_in() {
    mkdir -p "$1/sub"
    cp "$source_dir/examples/starfield.fits" "$1/a.fits"
    cp "$source_dir/examples/starfield-rgb.fits" "$1/b c.fits"
    cp "$source_dir/examples/starfield.fits" "$1/sub/d.fits"
    : > "$1/bad.fits"
}

# check_images FOLDER SUBFOLDER_TOO
check_images() {
    cmp -s "$1/a.pnm" "$work/gray.pnm" || fail "$1/a.pnm is not the sample's image"
    cmp -s "$1/b c.pnm" "$work/color.pnm" || fail "$1/b c.pnm is not the colour sample's image"
    [ -f "$1/bad.pnm" ] && [ ! -s "$1/bad.pnm" ] || fail "$1/bad.pnm is not an empty file"
    if [ "$2" = yes ]; then
        cmp -s "$1/sub/d.pnm" "$work/gray.pnm" || fail "$1/sub/d.pnm is not the sample's image"
    else
        [ ! -e "$1/sub/d.pnm" ] || fail "$1/sub/d.fits was converted too"
    fi
}

# check_log JOBS FAILED LOG...: the job logs hold JOBS jobs, FAILED of
# them with a non-zero status (the seventh column, Exitval).
check_log() {
    want="$1 $2"
    shift 2
    counts=$(for log in "$@"; do
        [ ! -f "$log" ] || tail -n +2 "$log"
    done | awk -F '\t' '{ n++; if ($7 != 0) bad++ } END { print n + 0, bad + 0 }')
    [ "$counts" = "$want" ] ||
        fail "the job logs count $counts jobs and failures, not $want"
}

# One machine, the files named by the shell.
dir=$work/one
files_in "$dir"
status=0
(cd "$dir" && sh -c "$one_machine") 2> "$work/err" || status=$?
[ "$status" = 1 ] || fail "$one_machine: status $status, not 1 (one file failed)"
[ "$(cat "$work/err")" = "fitsconv: error reading header" ] ||
    fail "$one_machine: standard error holds: $(cat "$work/err")"
check_images "$dir" no
check_log 3 1 "$dir/convert.log"

# One machine, the files named by find, subfolders too.
dir=$work/find
files_in "$dir"
status=0
(cd "$dir" && sh -c "$from_find") 2> "$work/err" || status=$?
[ "$status" = 1 ] || fail "$from_find: status $status, not 1 (one file failed)"
check_images "$dir" yes
check_log 4 1 "$dir/convert.log"

# The Slurm array: every file converted by exactly one of the three tasks
# (four jobs in all, four images made), and only the task that had the
# empty file fails.
dir=$work/slurm
files_in "$dir"
(cd "$dir" && sh -c "$file_list")
[ "$(wc -l < "$dir/files.txt")" = 4 ] || fail "files.txt does not list the four files"
failed_tasks=0
for task in 0 1 2; do
    status=0
    (cd "$dir" && SLURM_ARRAY_TASK_ID=$task SLURM_ARRAY_TASK_COUNT=3 SLURM_CPUS_PER_TASK=2 \
        bash "$work/convert.sh") 2> "$work/err" || status=$?
    [ "$status" = 0 ] || failed_tasks=$((failed_tasks + 1))
done
[ "$failed_tasks" = 1 ] || fail "$failed_tasks Slurm tasks failed, not 1"
check_images "$dir" yes
check_log 4 1 "$dir/convert-0.log" "$dir/convert-1.log" "$dir/convert-2.log"

echo "the README's batch commands convert every file and count the one that fails"
