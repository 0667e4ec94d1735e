#!/usr/bin/env bash
# The PNG row: -png of the bench's 16-bit 8192 x 8192 image with -zscale
# -stretch asinh, side by side with what a user would do without it: the
# same run to a PGM file, then gzip -6 of that PGM.
#
#   bash bench/png.sh BUILD FITSCONV   (bench/run.sh --png calls it)
#   PNG_ROUNDS=9 bash bench/png.sh ...  more rounds
#
# Targets: wall time at most 1.5 times the PGM run and its gzip together,
# and a PNG no larger than the gzip output.  Before anything is timed, the
# same row on the 256 x 256 image is decoded by the test suite's own PNG
# decoder (tests/scripts/png_check.py) and held to its PGM, and the large
# PNG's chunks, header and length of image data are checked.  Rounds
# alternate the order; the figures are medians.
set -euo pipefail
BUILD=$1
FITSCONV=$2
ROUNDS=${PNG_ROUNDS:-5}
INPUTS=$BUILD/inputs
OPTIONS=(-quiet -zscale -stretch asinh)
CHECK="/usr/bin/python3 $(dirname "$0")/../tests/scripts/png_check.py --files"
if [ -w /dev/shm ]; then
    WORK=$(mktemp -d /dev/shm/fitsconv-png.XXXXXX)
else
    WORK=$(mktemp -d)
fi
trap 'rm -rf "$WORK"' EXIT

"$FITSCONV" "${OPTIONS[@]}" "$INPUTS/small-u16.fits" >"$WORK/small.pgm"
"$FITSCONV" "${OPTIONS[@]}" -png "$INPUTS/small-u16.fits" >"$WORK/small.png"
$CHECK "$WORK/small.png" "$WORK/small.pgm" || exit 1

now() { date +%s.%N; }
median() {
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1}
        END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
as_png() { # seconds
    local start
    start=$(now)
    /usr/bin/time -v -o "$WORK/time" "$FITSCONV" "${OPTIONS[@]}" -png "$INPUTS/u16.fits" \
        >"$WORK/out.png"
    awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}'
}
pgm_and_gzip() { # seconds
    local start
    start=$(now)
    "$FITSCONV" "${OPTIONS[@]}" "$INPUTS/u16.fits" >"$WORK/out.pgm"
    gzip -6 -c "$WORK/out.pgm" >"$WORK/out.pgm.gz"
    awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}'
}

ratios="" png_walls="" gzip_walls="" peak=0
for ((round = 1; round <= ROUNDS; round++)); do
    if ((round % 2)); then
        p=$(as_png)
        g=$(pgm_and_gzip)
    else
        g=$(pgm_and_gzip)
        p=$(as_png)
    fi
    if [ "$round" = 1 ]; then
        $CHECK "$WORK/out.png" "$WORK/out.pgm" --structure || exit 1
    fi
    kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time")
    [ "$kib" -gt "$peak" ] && peak=$kib
    ratios+=" $(awk -v a="$p" -v b="$g" 'BEGIN {print a / b}')"
    png_walls+=" $p"
    gzip_walls+=" $g"
done
png_bytes=$(stat -c %s "$WORK/out.png")
gzip_bytes=$(stat -c %s "$WORK/out.pgm.gz")
pgm_bytes=$(stat -c %s "$WORK/out.pgm")
# shellcheck disable=SC2086
q=$(median $ratios)
size=$(awk -v a="$png_bytes" -v b="$gzip_bytes" 'BEGIN {printf "%.3f", a / b}')
verdict=ok
awk -v q="$q" -v s="$size" 'BEGIN {exit !(q > 1.5 || s > 1)}' && verdict=MISS
printf '%-9s %7s %12s %7s %8s %11s %11s %6s %9s\n' row "png s" "pgm+gzip s" ratio target \
    "png bytes" "gzip bytes" size "peak MiB"
# shellcheck disable=SC2086
printf '%-9s %7.2f %12.2f %7.2f %8s %11s %11s %6s %9.1f %s\n' u16-png "$(median $png_walls)" \
    "$(median $gzip_walls)" "$q" "<=1.5x" "$png_bytes" "$gzip_bytes" "$size" \
    "$(awk -v k="$peak" 'BEGIN {print k / 1024}')" "$verdict"
echo "(the PGM: $pgm_bytes bytes; size is the PNG's over the gzip output's, target <= 1)"
[ "$verdict" = ok ]
