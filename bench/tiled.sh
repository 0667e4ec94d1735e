#!/usr/bin/env bash
# The tile-compressed rows: the bench's 16-bit 8192 x 8192 image compressed
# by fpack with RICE (fpack -r), GZIP_2 (-g2), HCOMPRESS (-h) and PLIO (-p),
# and its float32 one quantized (fpack -q 4), each converted straight from
# the .fz, side by side with what a user would do without it: funpack to a
# file, then fitsconv on that file (the previous build's, when one is
# named).  With a previous build named, each row also times that build on
# the same .fz, in the same rounds.
#
#   bash bench/tiled.sh BUILD FITSCONV [PREVIOUS]   (bench/run.sh --tiled calls it)
#   TILED_ROUNDS=9 TILED_ROWS=u16-plio bash bench/tiled.sh ...   one row, nine rounds
#
# Targets, the tiles being decoded by fitsconv's own decoders on every
# core: wall time at most 0.4 times the funpack-then-convert pair for RICE,
# 0.6 times for HCOMPRESS and 0.5 times for every other row; at most 0.8
# times the previous build (1.0 for HCOMPRESS); peak memory of fitsconv at
# most 32 MiB.
# Rounds alternate the order; the figures are medians.  Every way must give
# the same image.
set -euo pipefail
BUILD=$1
FITSCONV=$2
PREVIOUS=${3:-}
ROUNDS=${TILED_ROUNDS:-5}
INPUTS=$BUILD/inputs
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

names=(u16-rice u16-gzip2 u16-hcomp u16-plio f32-q4)
sources=(u16.fits u16.fits u16.fits u16.fits f32.fits)
flags=("-r" "-g2" "-h" "-p" "-q 4")
for i in "${!names[@]}"; do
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
direct() { # binary name output: seconds
    local start
    start=$(now)
    /usr/bin/time -v -o "$WORK/time" "$1" "$INPUTS/$2.fz" >"$WORK/$3" 2>/dev/null
    awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}'
}
unpacked() { # name: seconds
    local start
    start=$(now)
    rm -f "$WORK/unpacked.fits"
    funpack -O "$WORK/unpacked.fits" "$INPUTS/$1.fz"
    "${PREVIOUS:-$FITSCONV}" "$WORK/unpacked.fits" >"$WORK/unpacked" 2>/dev/null
    awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}'
}

# TILED_ROWS="u16-gzip2 u16-plio" times only those rows.
if [ -n "${TILED_ROWS:-}" ]; then
    read -r -a names <<<"$TILED_ROWS"
fi

printf '%-10s %9s %15s %7s %8s' row "direct s" "funpack+conv s" ratio target
[ -n "$PREVIOUS" ] && printf ' %7s %7s %8s' "prev s" "vs prev" target
printf ' %9s\n' "peak MiB"
missed=0
for name in "${names[@]}"; do
    ratios="" prev_ratios="" peak=0 walls="" prev_walls=""
    for ((round = 1; round <= ROUNDS; round++)); do
        p=""
        if ((round % 2)); then
            d=$(direct "$FITSCONV" "$name" direct)
            kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time")
            u=$(unpacked "$name")
            [ -n "$PREVIOUS" ] && p=$(direct "$PREVIOUS" "$name" previous)
        else
            [ -n "$PREVIOUS" ] && p=$(direct "$PREVIOUS" "$name" previous)
            u=$(unpacked "$name")
            d=$(direct "$FITSCONV" "$name" direct)
            kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time")
        fi
        cmp -s "$WORK/direct" "$WORK/unpacked" || {
            echo "bench/tiled.sh: $name: the two images differ" >&2
            exit 1
        }
        if [ -n "$PREVIOUS" ]; then
            cmp -s "$WORK/direct" "$WORK/previous" || {
                echo "bench/tiled.sh: $name: the previous build's image differs" >&2
                exit 1
            }
            prev_ratios+=" $(awk -v a="$d" -v b="$p" 'BEGIN {print a / b}')"
            prev_walls+=" $p"
        fi
        [ "$kib" -gt "$peak" ] && peak=$kib
        ratios+=" $(awk -v a="$d" -v b="$u" 'BEGIN {print a / b}')"
        walls+=" $d $u"
    done
    # shellcheck disable=SC2086
    q=$(median $ratios)
    mib=$(awk -v k="$peak" 'BEGIN {printf "%.1f", k / 1024}')
    verdict=ok
    limit=0.5
    prev_limit=0.8
    [ "$name" = u16-rice ] && limit=0.4
    [ "$name" = u16-hcomp ] && limit=0.6 && prev_limit=1.0
    if awk -v q="$q" -v m="$mib" -v l="$limit" 'BEGIN {exit !(q > l || m > 32)}'; then
        verdict=MISS
    fi
    # shellcheck disable=SC2086
    set -- $walls
    printf '%-10s %9.2f %15.2f %7.2f %8s' "$name" "$(median $(printf '%s\n' "$@" | awk 'NR % 2'))" \
        "$(median $(printf '%s\n' "$@" | awk 'NR % 2 == 0'))" "$q" "<=${limit}x"
    if [ -n "$PREVIOUS" ]; then
        # shellcheck disable=SC2086
        pq=$(median $prev_ratios)
        # shellcheck disable=SC2086
        printf ' %7.2f %7.2f %8s' "$(median $prev_walls)" "$pq" "<=${prev_limit}x"
        awk -v q="$pq" -v l="$prev_limit" 'BEGIN {exit !(q > l)}' && verdict=MISS
    fi
    [ "$verdict" = MISS ] && missed=1
    printf ' %9s %s\n' "$mib" "$verdict"
done
exit $missed
