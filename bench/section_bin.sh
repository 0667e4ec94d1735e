#!/usr/bin/env bash
# The -section and -bin rows, each timed side by side with what it is held
# to, in the same rounds:
#
#   bin64-huge     fitsconv -bin 64 on the 65536 x 65536 16-bit pattern image
#                  (8 GiB, shared with bench/huge.sh), against the plain
#                  conversion of the same file; both to /dev/null.
#                  Targets: wall <= 1.2 x, peak memory <= 64 MiB.  Its output
#                  is checked in a separate run against the generator's
#                  formula (bench/check_binned).
#   section-huge   a 1024 x 1024 -section of that image, against converting
#                  the same region cut out beforehand as a 1024 x 1024 file
#                  of its own (make_inputs region).  Target: wall <= 2 x.
#   section-fz     the same section of a 16384 x 16384 16-bit pattern image
#                  packed with fpack -r -t 256,256 (the section cuts through
#                  tiles), against that same region file.  Target: wall <= 3 x.
#
#   bash bench/section_bin.sh BUILD FITSCONV   (bench/run.sh --section-bin calls it)
#   SECTION_BIN_ROUNDS=5 SECTION_BIN_ROWS=section-fz bash bench/section_bin.sh ...
#
# Each section's output must equal the region file's, byte for byte.
# Rounds alternate the order of the two runs; the figures are medians.
set -euo pipefail
BUILD=$1
FITSCONV=$2
ROUNDS=${SECTION_BIN_ROUNDS:-3}
ROWS=${SECTION_BIN_ROWS:-"bin64-huge section-huge section-fz"}
INPUTS=$BUILD/inputs-huge
mkdir -p "$INPUTS"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The section, from column X0 and row Y0 (from 0), off the tiles' edges.
X0=5000
Y0=7000
SIDE=1024
SECTION="$((X0 + 1)):$((X0 + SIDE)),$((Y0 + 1)):$((Y0 + SIDE))"
REGION=$INPUTS/region-u16-$X0-$Y0-${SIDE}x$SIDE.fits
HUGE=$INPUTS/huge-u16-65536.fits
FZ=$INPUTS/huge-u16-16384-t256.fz

wants() { [[ " $ROWS " == *" $1 "* ]]; }

if wants bin64-huge || wants section-huge; then
    need=$((65536 * 65536 * 2 + 2880))
    if [ ! -f "$HUGE" ]; then
        free=$(df --output=avail -B1 "$INPUTS" | tail -n 1)
        if [ "$free" -lt $((need + (1 << 30))) ]; then
            echo "bench/section_bin.sh: the huge image needs $((need / 1000000000 + 1)) GB;" \
                 "$((free / 1000000000)) GB are free" >&2
            exit 1
        fi
        echo "making huge-u16-65536.fits ..."
        "$BUILD/bench/make_inputs" "$INPUTS" huge 65536
    fi
fi
[ -f "$REGION" ] || "$BUILD/bench/make_inputs" "$INPUTS" region $X0 $Y0 $SIDE $SIDE
if wants section-fz && [ ! -f "$FZ" ]; then
    [ -f "$INPUTS/huge-u16-16384.fits" ] || "$BUILD/bench/make_inputs" "$INPUTS" huge 16384
    fpack -r -t 256,256 -O "$FZ" "$INPUTS/huge-u16-16384.fits"
fi

now() { date +%s.%N; }
median() {
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1}
        END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
# One run to OUT: its wall seconds and the peak memory of fitsconv in KiB.
run_one() { # out args...
    local out=$1 start
    shift
    start=$(now)
    /usr/bin/time -v -o "$WORK/time" "$FITSCONV" -quiet "$@" >"$out"
    echo "$(awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}')" \
         "$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time")"
}

missed=0
printf '%-14s %10s %10s %8s %8s %10s\n' row "wall s" "held to s" ratio target "peak MiB"
# row name, target ratio, target MiB (or -), the timed run's output, the
# other run's output, then the two command lines separated by "--".
compare() {
    local name=$1 target=$2 mib=$3 out_a=$4 out_b=$5
    shift 5
    local a=() b=()
    while [ "$1" != "--" ]; do a+=("$1"); shift; done
    shift
    b=("$@")
    local walls=() others=() ratios=() peak=0 wall other p
    for ((round = 1; round <= ROUNDS; round++)); do
        if ((round % 2)); then
            read -r wall p < <(run_one "$out_a" "${a[@]}")
            read -r other _ < <(run_one "$out_b" "${b[@]}")
        else
            read -r other _ < <(run_one "$out_b" "${b[@]}")
            read -r wall p < <(run_one "$out_a" "${a[@]}")
        fi
        walls+=("$wall")
        others+=("$other")
        ratios+=("$(awk -v a="$wall" -v b="$other" 'BEGIN {print a / b}')")
        [ "$p" -gt "$peak" ] && peak=$p
    done
    local ratio
    ratio=$(median "${ratios[@]}")
    local peak_mib
    peak_mib=$(awk -v k="$peak" 'BEGIN {printf "%.1f", k / 1024}')
    printf '%-14s %10.3f %10.3f %8.2f %8s %10s\n' "$name" "$(median "${walls[@]}")" \
        "$(median "${others[@]}")" "$ratio" "<= $target" "$peak_mib"
    if awk -v r="$ratio" -v t="$target" 'BEGIN {exit !(r > t)}'; then
        echo "  $name: wall ratio $ratio is over $target"
        missed=$((missed + 1))
    fi
    if [ "$mib" != - ] && awk -v p="$peak_mib" -v t="$mib" 'BEGIN {exit !(p > t)}'; then
        echo "  $name: peak memory $peak_mib MiB is over $mib MiB"
        missed=$((missed + 1))
    fi
}

if wants bin64-huge; then
    compare bin64-huge 1.2 64 /dev/null /dev/null -bin 64 "$HUGE" -- "$HUGE"
    "$FITSCONV" -quiet -bin 64 "$HUGE" | "$BUILD/bench/check_binned" 65536 64 >"$WORK/check" ||
        { echo "bin64-huge: the output is not the pattern's block means" >&2; exit 1; }
    echo "  bin64-huge: $(cat "$WORK/check") against the generator's formula"
fi
if wants section-huge; then
    compare section-huge 2 - "$WORK/section.pgm" "$WORK/region.pgm" \
        -section "$SECTION" "$HUGE" -- "$REGION"
    cmp -s "$WORK/section.pgm" "$WORK/region.pgm" ||
        { echo "section-huge: the section differs from the region file's image" >&2; exit 1; }
fi
if wants section-fz; then
    compare section-fz 3 - "$WORK/section-fz.pgm" "$WORK/region.pgm" \
        -section "$SECTION" "$FZ" -- "$REGION"
    cmp -s "$WORK/section-fz.pgm" "$WORK/region.pgm" ||
        { echo "section-fz: the section differs from the region file's image" >&2; exit 1; }
fi
if [ "$missed" -gt 0 ]; then
    echo "the section and bin rows missed $missed target(s)"
    exit 1
fi
echo "the section and bin rows met their targets"
