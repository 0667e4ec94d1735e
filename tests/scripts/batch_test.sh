#!/bin/sh
# Runs the batch conversions of the README's "Many files, many machines",
# taken from the README itself, on a few files: the two samples (one under
# a name with a blank, one copy in a subfolder), the sample as .fit,
# .fits.gz, .fits.bz2 and .fits.fz, a file find must pass over, and an
# empty file that fails.  Every image must equal fitsconv's own conversion
# of its file and stand beside it under the name without its FITS suffix,
# the failed file must leave an empty image and one error line that names
# it, and the exit statuses and job logs must count the failure.  The Slurm
# script runs as the three tasks of an array of three, with bash, outside
# Slurm.
#
#   batch_test.sh FITSCONV SOURCE_DIR
#
# Exits 77 (skipped) when GNU parallel or fpack is not installed, unless CI
# is set: then that fails the test.
set -eu

fitsconv=$1
source_dir=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

for tool in parallel fpack; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ -z "${CI:-}" ] ||
            fail "$tool is not installed, so the batch commands cannot be run (scripts/deps.sh installs it)"
        echo "$tool is not installed: the README's batch commands are not checked"
        exit 77
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/fitsconv-batch-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The commands as the README gives them, with fitsconv found on PATH.  A
# command may go on over several lines; it ends where its code block does.
section=$(awk '/^## / { on = $0 == "## Many files, many machines" } on' "$source_dir/README.md")
# command_from REGEX: the lines of the code block, from the first line
# that matches REGEX to the block's end.
command_from() {
    printf '%s\n' "$section" | awk -v re="$1" '
        /^```/ { if (on) exit; block = !block; next }
        block && !on && $0 ~ re { on = 1 }
        on'
}
one_machine=$(command_from '^parallel --tag --joblog')
[ -n "$one_machine" ] || fail "the README has no 'parallel --tag --joblog' command"
from_find=$(command_from '^find \. ')
printf '%s\n' "$from_find" | grep -q '| *$' && printf '%s\n' "$from_find" | grep -q 'parallel --tag' ||
    fail "the README has no 'find . ... | parallel --tag' command"
file_list=$(command_from '^find "\$PWD"' | head -n 1)
[ -n "$file_list" ] || fail "the README has no command that lists the files for Slurm"
command_from '^#!/bin/bash$' > "$work/convert.sh"
grep -q '^#SBATCH --array' "$work/convert.sh" || fail "the README has no Slurm script"
mkdir "$work/bin"
ln -s "$fitsconv" "$work/bin/fitsconv"
PATH=$work/bin:$PATH
export PATH

"$fitsconv" -quiet "$source_dir/examples/starfield.fits" > "$work/gray.pnm"
"$fitsconv" -quiet "$source_dir/examples/starfield-rgb.fits" > "$work/color.pnm"

# A fresh folder of the files: those find must take, one it must pass
# over, and an empty one that fails.
files_in() {
    mkdir -p "$1/sub"
    cp "$source_dir/examples/starfield.fits" "$1/a.fits"
    cp "$source_dir/examples/starfield-rgb.fits" "$1/b c.fits"
    cp "$source_dir/examples/starfield.fits" "$1/sub/d.fits"
    gzip -c "$source_dir/examples/starfield.fits" > "$1/e.fits.gz"
    bzip2 -c "$source_dir/examples/starfield-rgb.fits" > "$1/sub/f.fits.bz2"
    cp "$source_dir/examples/starfield.fits" "$1/g.fit"
    fpack -O "$1/h.fits.fz" "$source_dir/examples/starfield.fits"
    cp "$source_dir/examples/starfield.fits" "$1/notes.txt"
    : > "$1/bad.fits"
}

# check_images FOLDER EVERY: with EVERY "no", only the .fits files at the
# top were to be converted; with "yes", every FITS file down the tree.
check_images() {
    cmp -s "$1/a.pnm" "$work/gray.pnm" || fail "$1/a.pnm is not the sample's image"
    cmp -s "$1/b c.pnm" "$work/color.pnm" || fail "$1/b c.pnm is not the colour sample's image"
    [ -f "$1/bad.pnm" ] && [ ! -s "$1/bad.pnm" ] || fail "$1/bad.pnm is not an empty file"
    [ ! -e "$1/notes.pnm" ] || fail "$1/notes.txt was converted"
    if [ "$2" = yes ]; then
        cmp -s "$1/sub/d.pnm" "$work/gray.pnm" || fail "$1/sub/d.pnm is not the sample's image"
        cmp -s "$1/e.pnm" "$work/gray.pnm" || fail "$1/e.pnm is not the image of e.fits.gz"
        cmp -s "$1/sub/f.pnm" "$work/color.pnm" || fail "$1/sub/f.pnm is not the image of f.fits.bz2"
        cmp -s "$1/g.pnm" "$work/gray.pnm" || fail "$1/g.pnm is not the image of g.fit"
        cmp -s "$1/h.pnm" "$work/gray.pnm" || fail "$1/h.pnm is not the image of h.fits.fz"
    else
        for other in sub/d e sub/f g h; do
            [ ! -e "$1/$other.pnm" ] || fail "$1/$other was converted too"
        done
    fi
    # No image under a name that keeps part of its file's suffix.
    leftover=$(cd "$1" && find . -name '*.pnm' |
        grep -vxF -e './a.pnm' -e './b c.pnm' -e './bad.pnm' -e './sub/d.pnm' \
            -e './e.pnm' -e './sub/f.pnm' -e './g.pnm' -e './h.pnm' || true)
    [ -z "$leftover" ] || fail "images under other names: $leftover"
}

# check_error FILE NAME: FILE holds the one error line of the empty file,
# tagged with its NAME.
check_error() {
    tab=$(printf '\t')
    [ "$(cat "$1")" = "$2${tab}fitsconv: error reading header" ] ||
        fail "standard error holds: $(cat "$1")"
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
check_error "$work/err" bad.fits
check_images "$dir" no
check_log 3 1 "$dir/convert.log"

# One machine, the files named by find, subfolders and compressed files
# too.
dir=$work/find
files_in "$dir"
status=0
(cd "$dir" && sh -c "$from_find") 2> "$work/err" || status=$?
[ "$status" = 1 ] || fail "$from_find: status $status, not 1 (one file failed)"
check_error "$work/err" ./bad.fits
check_images "$dir" yes
check_log 8 1 "$dir/convert.log"

# The Slurm array: every file converted by exactly one of the three tasks
# (eight jobs in all, eight images made), and only the task that had the
# empty file fails.
dir=$work/slurm
files_in "$dir"
(cd "$dir" && sh -c "$file_list")
[ "$(wc -l < "$dir/files.txt")" = 8 ] || fail "files.txt does not list the eight FITS files"
failed_tasks=0
for task in 0 1 2; do
    status=0
    (cd "$dir" && SLURM_ARRAY_TASK_ID=$task SLURM_ARRAY_TASK_COUNT=3 SLURM_CPUS_PER_TASK=2 \
        bash "$work/convert.sh") 2> "$work/err" || status=$?
    if [ "$status" != 0 ]; then
        failed_tasks=$((failed_tasks + 1))
        check_error "$work/err" "$dir/bad.fits"
    fi
done
[ "$failed_tasks" = 1 ] || fail "$failed_tasks Slurm tasks failed, not 1"
check_images "$dir" yes
check_log 8 1 "$dir/convert-0.log" "$dir/convert-1.log" "$dir/convert-2.log"

echo "the README's batch commands convert every file and count the one that fails"
