#!/usr/bin/env bash
# The huge row: a 65536 x 65536 16-bit image (8 GiB) with its range in the
# header, converted and checked row by row against the generator's pattern
# as it streams (bench/check_stream), never stored; and the same pattern at
# 8192 x 8192, so that the cost per pixel of the two can be compared.
#
#   bash bench/huge.sh BUILD FITSCONV [PREVIOUS]   (bench/run.sh --huge calls it)
#
# Targets: peak memory of fitsconv at most 64 MiB on the huge image, and
# wall time per pixel at most 1.5 times that of the 8192 x 8192 image.
# With a previous build named, both convert the huge image to /dev/null in
# alternating rounds (the checked runs above are held back by the checker,
# which reads one stream on one core), and fitsconv's median wall time must
# be at most 0.65 of the previous build's.
# Then once, the huge image on a pipe (cat FILE | fitsconv): read in order,
# it is held before it is written, past 64 MiB in a nameless file in TMPDIR
# (8 GiB more of disk there), and must take at most 64 MiB of memory too.
# Rounds alternate the two images; the figures are medians.
set -euo pipefail
BUILD=$1
FITSCONV=$2
PREVIOUS=${3:-}
ROUNDS=${HUGE_ROUNDS:-3}
INPUTS=$BUILD/inputs-huge
SIZES=(8192 65536)
mkdir -p "$INPUTS"

need=$((65536 * 65536 * 2 + 2880))
if [ ! -f "$INPUTS/huge-u16-65536.fits" ]; then
    free=$(df --output=avail -B1 "$INPUTS" | tail -n 1)
    echo "the huge image needs $((need / 1000000000 + 1)) GB of disk in $INPUTS;" \
         "$((free / 1000000000)) GB are free"
    if [ "$free" -lt $((2 * need + (1 << 30))) ]; then
        echo "bench/huge.sh: not enough disk for the huge image" >&2
        exit 1
    fi
fi
for size in "${SIZES[@]}"; do
    if [ ! -f "$INPUTS/huge-u16-$size.fits" ]; then
        echo "making huge-u16-$size.fits ..."
        "$BUILD/bench/make_inputs" "$INPUTS" huge "$size"
    fi
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# One conversion checked as it streams; prints its wall seconds and the
# peak memory of fitsconv in KiB.
run_one() { # size
    local start end
    start=$(date +%s.%N)
    /usr/bin/time -v -o "$WORK/time" "$FITSCONV" "$INPUTS/huge-u16-$1.fits" 2>"$WORK/err" |
        "$BUILD/bench/check_stream" "$1" >"$WORK/check"
    end=$(date +%s.%N)
    if [ -s "$WORK/err" ] && grep -qv 'writing PGM file' "$WORK/err"; then
        cat "$WORK/err" >&2
        exit 1
    fi
    echo "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" \
         "$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time")"
}
median() {
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1}
        END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

declare -A walls rss
for size in "${SIZES[@]}"; do walls[$size]=""; rss[$size]=0; done
for ((round = 1; round <= ROUNDS; round++)); do
    order=("${SIZES[@]}")
    ((round % 2)) || order=("${SIZES[1]}" "${SIZES[0]}")
    for size in "${order[@]}"; do
        read -r wall peak < <(run_one "$size")
        walls[$size]+=" $wall"
        [ "$peak" -gt "${rss[$size]}" ] && rss[$size]=$peak
    done
done

printf '%-18s %10s %12s %10s\n' row "wall s" "ns / pixel" "peak MiB"
declare -A per_pixel
for size in "${SIZES[@]}"; do
    # shellcheck disable=SC2086
    wall=$(median ${walls[$size]})
    per_pixel[$size]=$(awk -v w="$wall" -v n="$size" 'BEGIN {printf "%.4f", w / (n * n) * 1e9}')
    printf '%-18s %10.2f %12s %10.1f\n' "huge-u16-$size" "$wall" "${per_pixel[$size]}" \
        "$(awk -v k="${rss[$size]}" 'BEGIN {print k / 1024}')"
done
growth=$(awk -v a="${per_pixel[65536]}" -v b="${per_pixel[8192]}" 'BEGIN {printf "%.2f", a / b}')
peak=$(awk -v k="${rss[65536]}" 'BEGIN {printf "%.1f", k / 1024}')
echo "every row of both images checked against the pattern as it streamed"
echo "cost per pixel, 65536 over 8192: ${growth}x (target <= 1.5x)"
echo "peak memory on 65536 x 65536: $peak MiB (target <= 64 MiB)"

# Both builds to /dev/null, side by side.
prev_ratio=""
if [ -n "$PREVIOUS" ]; then
    to_null() { # binary: wall seconds
        local start
        start=$(date +%s.%N)
        "$1" -quiet "$INPUTS/huge-u16-65536.fits" >/dev/null
        awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {print b - a}'
    }
    ratios="" new_walls="" prev_walls=""
    for ((round = 1; round <= ROUNDS; round++)); do
        if ((round % 2)); then
            n=$(to_null "$FITSCONV")
            p=$(to_null "$PREVIOUS")
        else
            p=$(to_null "$PREVIOUS")
            n=$(to_null "$FITSCONV")
        fi
        ratios+=" $(awk -v a="$n" -v b="$p" 'BEGIN {print a / b}')"
        new_walls+=" $n"
        prev_walls+=" $p"
    done
    # shellcheck disable=SC2086
    prev_ratio=$(median $ratios)
    # shellcheck disable=SC2086
    echo "to /dev/null: $(median $new_walls) s, previous build $(median $prev_walls) s," \
         "ratio $prev_ratio (target <= 0.65)"
fi

# The pipe row, once: it reads and writes the image twice over.
tmp_free=$(df --output=avail -B1 "${TMPDIR:-/tmp}" | tail -n 1)
if [ "$tmp_free" -lt $((need + (1 << 30))) ]; then
    echo "the pipe row is not run: TMPDIR has $((tmp_free / 1000000000)) GB free, it needs" \
         "$((need / 1000000000 + 1)) GB" >&2
    exit 0
fi
start=$(date +%s.%N)
cat "$INPUTS/huge-u16-65536.fits" |
    /usr/bin/time -v -o "$WORK/time" "$FITSCONV" 2>"$WORK/err" |
    "$BUILD/bench/check_stream" 65536 >"$WORK/check"
end=$(date +%s.%N)
if [ -s "$WORK/err" ] && grep -qv 'writing PGM file' "$WORK/err"; then
    cat "$WORK/err" >&2
    exit 1
fi
pipe_peak=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' "$WORK/time")
printf '%-18s %10.2f %12s %10.1f\n' "pipe-u16-65536" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" "-" "$pipe_peak"
echo "peak memory on 65536 x 65536 from a pipe: $pipe_peak MiB (target <= 64 MiB)"
if awk -v g="$growth" -v p="$peak" -v q="${prev_ratio:-0}" \
        'BEGIN {exit !(g > 1.5 || p > 64 || q > 0.65)}'; then
    echo "the huge row missed a target"
    exit 1
fi
echo "the huge row met its targets"
