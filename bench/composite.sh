#!/usr/bin/env bash
# The composite row: three float32 8192 x 8192 images of one field (f32.fits
# and its other two filters, f32-g.fits and f32-b.fits) made into one PPM
# with -zscale, each channel on its own zscale range, side by side with the
# three single conversions run one after another.
#
#   bash bench/composite.sh BUILD FITSCONV   (bench/run.sh --composite calls it)
#   COMPOSITE_ROUNDS=9 bash bench/composite.sh ...  more rounds
#
# Targets: wall time at most 1.2 times the three single conversions, and a
# peak resident memory of at most 32 MiB.  Before anything is timed, the
# same row on the 256 x 256 images is checked: the composite's channels
# must be the three single conversions' samples.  Outputs go to /dev/null
# for both, so that no disk is timed.  Rounds alternate the order; the
# figures are medians.
set -euo pipefail
BUILD=$1
FITSCONV=$2
ROUNDS=${COMPOSITE_ROUNDS:-5}
INPUTS=$BUILD/inputs
OPTIONS=(-quiet -zscale)
if [ ! -f "$INPUTS/f32-b.fits" ] || [ "$BUILD/bench/make_inputs" -nt "$INPUTS/f32-b.fits" ]; then
    echo "making the composite's images in $INPUTS ..."
    "$BUILD/bench/make_inputs" "$INPUTS" composite
fi
if [ -w /dev/shm ]; then
    WORK=$(mktemp -d /dev/shm/fitsconv-composite.XXXXXX)
else
    WORK=$(mktemp -d)
fi
trap 'rm -rf "$WORK"' EXIT

# The check: each channel of the composite is that image's own conversion
# (with -zscale, a single conversion's maxval is 255 too).
for c in "" -g -b; do
    "$FITSCONV" "${OPTIONS[@]}" "$INPUTS/small-f32$c.fits" >"$WORK/single$c.pgm"
done
"$FITSCONV" "${OPTIONS[@]}" "$INPUTS/small-f32.fits" "$INPUTS/small-f32-g.fits" \
    "$INPUTS/small-f32-b.fits" >"$WORK/composite.ppm"
/usr/bin/python3 - "$WORK" <<'PY' || exit 1
import sys
work = sys.argv[1]
def pixels(path):
    data = open(path, "rb").read()
    at = 0
    for _ in range(3):
        at = data.index(b"\n", at) + 1
    return data[:at], data[at:]
head, ppm = pixels(work + "/composite.ppm")
singles = [pixels(work + "/single%s.pgm" % c)[1] for c in ("", "-g", "-b")]
if head != b"P6\n256 256\n255\n" or any(ppm[c::3] != singles[c] for c in range(3)):
    sys.exit("the composite's channels are not the single conversions")
if singles[0] == singles[1] == singles[2]:
    sys.exit("the three images convert alike: they are not three filters")
PY

now() { date +%s.%N; }
median() {
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1}
        END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
composite() { # seconds
    local start
    start=$(now)
    /usr/bin/time -v -o "$WORK/time" "$FITSCONV" "${OPTIONS[@]}" "$INPUTS/f32.fits" \
        "$INPUTS/f32-g.fits" "$INPUTS/f32-b.fits" >/dev/null
    awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}'
}
singles() { # seconds
    local start
    start=$(now)
    for c in "" -g -b; do
        "$FITSCONV" "${OPTIONS[@]}" "$INPUTS/f32$c.fits" >/dev/null
    done
    awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}'
}

ratios="" composite_walls="" single_walls="" peak=0
for ((round = 1; round <= ROUNDS; round++)); do
    if ((round % 2)); then
        m=$(composite)
        s=$(singles)
    else
        s=$(singles)
        m=$(composite)
    fi
    kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time")
    [ "$kib" -gt "$peak" ] && peak=$kib
    ratios+=" $(awk -v a="$m" -v b="$s" 'BEGIN {print a / b}')"
    composite_walls+=" $m"
    single_walls+=" $s"
done
# shellcheck disable=SC2086
q=$(median $ratios)
mib=$(awk -v k="$peak" 'BEGIN {print k / 1024}')
verdict=ok
awk -v q="$q" -v m="$mib" 'BEGIN {exit !(q > 1.2 || m > 32)}' && verdict=MISS
printf '%-14s %11s %10s %7s %8s %9s %8s\n' row "composite s" "singles s" ratio target \
    "peak MiB" target
# shellcheck disable=SC2086
printf '%-14s %11.2f %10.2f %7.2f %8s %9.1f %8s %s\n' f32-composite "$(median $composite_walls)" \
    "$(median $single_walls)" "$q" "<=1.2x" "$mib" "<=32" "$verdict"
[ "$verdict" = ok ]
