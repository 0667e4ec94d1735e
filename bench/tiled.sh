#!/usr/bin/env bash
# The tile-compressed rows: the bench's 16-bit 8192 x 8192 image compressed
# by fpack with RICE (fpack -r) and its float32 one quantized (fpack -q 4),
# each converted straight from the .fz, side by side with what a user
# would do without it: funpack to a file, then fitsconv on that file.
#
#   bash bench/tiled.sh BUILD FITSCONV     (bench/run.sh --tiled calls it)
#
# Targets: wall time at most 1.2 times the funpack-then-convert pair, and
# peak memory of fitsconv at most 32 MiB.  Rounds alternate the order; the
# figures are medians.  Both ways must give the same image.
set -euo pipefail
BUILD=$1
FITSCONV=$2
ROUNDS=${TILED_ROUNDS:-5}
INPUTS=$BUILD/inputs
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

names=(u16-rice f32-q4)
sources=(u16.fits f32.fits)
flags=("-r" "-q 4")
for i in 0 1; do
    fz=$INPUTS/${names[$i]}.fz
    if [ ! -f "$fz" ]; then
        # shellcheck disable=SC2086
        fpack ${flags[$i]} -O "$fz" "$INPUTS/${sources[$i]}"
    fi
done

now() { date +%s.%N; }
median() {
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1}
        END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
direct() { # name: seconds
    local start
    start=$(now)
    /usr/bin/time -v -o "$WORK/time" "$FITSCONV" "$INPUTS/$1.fz" >"$WORK/direct" 2>/dev/null
    awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}'
}
unpacked() { # name: seconds
    local start
    start=$(now)
    rm -f "$WORK/unpacked.fits"
    funpack -O "$WORK/unpacked.fits" "$INPUTS/$1.fz"
    "$FITSCONV" "$WORK/unpacked.fits" >"$WORK/unpacked" 2>/dev/null
    awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}'
}

printf '%-10s %12s %14s %7s %8s %9s\n' row "direct s" "funpack+conv s" ratio target "peak MiB"
missed=0
for name in "${names[@]}"; do
    ratios="" peak=0 walls=""
    for ((round = 1; round <= ROUNDS; round++)); do
        if ((round % 2)); then
            d=$(direct "$name")
            u=$(unpacked "$name")
        else
            u=$(unpacked "$name")
            d=$(direct "$name")
        fi
        cmp -s "$WORK/direct" "$WORK/unpacked" || {
            echo "bench/tiled.sh: $name: the two images differ" >&2
            exit 1
        }
        kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time")
        [ "$kib" -gt "$peak" ] && peak=$kib
        ratios+=" $(awk -v a="$d" -v b="$u" 'BEGIN {print a / b}')"
        walls+=" $d $u"
    done
    # shellcheck disable=SC2086
    q=$(median $ratios)
    mib=$(awk -v k="$peak" 'BEGIN {printf "%.1f", k / 1024}')
    verdict=ok
    if awk -v q="$q" -v m="$mib" 'BEGIN {exit !(q > 1.2 || m > 32)}'; then
        verdict=MISS
        missed=1
    fi
    # shellcheck disable=SC2086
    set -- $walls
    printf '%-10s %12.2f %14.2f %7.2f %8s %9s %s\n' "$name" "$1" "$2" "$q" "<=1.2x" "$mib" "$verdict"
done
exit $missed
