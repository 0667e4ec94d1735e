#!/usr/bin/env bash
# The benchmark: whole-process runs of fitsconv timed side by side with the
# floor (bench/floor: only the work no converter of this design can avoid),
# on large and small star fields.
#
#   bash bench/run.sh             build, check every output, time, print the table
#   bash bench/run.sh --record    write bench/reference.sha256 from this build
#                                 instead of checking against it
#   ROUNDS=15 bash bench/run.sh   more rounds (default 9)
#   ROUNDS_SHOWN=1 bash bench/run.sh   also every round's figures
#   bash bench/run.sh --against REV    also time the build of git revision
#                                 REV on every row, side by side (the "prev"
#                                 columns), and hold the large rows to it
#   bash bench/run.sh --huge      also the 65536 x 65536 row (bench/huge.sh;
#                                 8 GiB of disk)
#   bash bench/run.sh --tiled     also the tile-compressed rows (bench/tiled.sh)
#   bash bench/run.sh --png       also the PNG row (bench/png.sh)
#   bash bench/run.sh --section-bin   also the -section and -bin rows
#                                 (bench/section_bin.sh; 9 GiB of disk)
#   bash bench/run.sh --composite also the colour composite row
#                                 (bench/composite.sh)
#
# Before anything is timed, every row's output is checked against
# bench/reference.sha256, the outputs of the build the figures were last
# taken with: a change made for speed must not change a byte.
#
# The machine may be busy, so the runs of one round are interleaved (the
# floor first in every other round) and the table gives medians over the
# rounds: the median wall time, the median of the per-round ratios of wall
# time (the figure the targets are about) and of processor time (cpu).
set -euo pipefail
cd "$(dirname "$0")/.."

# One line per timed run:
#   name | input | fitsconv options | compared with | target ratio | target ms
# A target of pass:ROW is one more pass over the data than the row compared
# with makes: ROW is that row's conversion with the range given, so that it
# makes no pass, and the target is 2 - ROW's ratio (the compared row's time
# and the time of its pass again).
# The input is a file made by make_inputs; a name ending in .gz is made from
# the plain file with gzip; a name after "|" is fed to fitsconv's standard
# input through a pipe.  "compared with" is floor (bench/floor on the
# same input) or the name of another row, whose fitsconv run is timed again
# next to this one.  A target of - is none.
ROWS='
u16             | u16.fits             |           | floor | 1.5 | -
u16-range       | u16-range.fits       |           | floor | 1.4 | -
f32             | f32.fits             |           | floor | 1.6 | -
cube3-ppm       | cube3.fits           |           | floor | 1.5 | -
cube4-image2    | cube4.fits           | -image 2  | floor | 1.5 | -
u16-noraw       | u16.fits             | -noraw    | u16   | 1.5 | -
u8              | u8.fits              |           | floor | -   | -
f64             | f64.fits             |           | floor | -   | -
u16-percent     | u16.fits             | -percent 99.5 | u16 | 1.2 | -
f32-percent     | f32.fits             | -percent 99.5 | f32 | 2   | -
u16-gz          | u16.fits.gz          |           | u16   | -   | -
u8-gz           | u8.fits.gz           |           | u8    | -   | -
u16-range-gz    | u16-range.fits.gz    |           | u16-range | - | -
u16-pipe        | |u16-range.fits      |           | u16-range | - | -
u16-flip        | u16-range.fits       | -flip     | u16-range | - | -
f32-flip        | f32.fits             | -flip     | f32   | -   | -
cube3-flip      | cube3.fits           | -flip     | cube3-ppm | - | -
f32-asinh       | f32.fits             | -stretch asinh | f32 | 1.5 | -
u16-asinh       | u16.fits             | -stretch asinh | u16 | - | -
f32-given       | f32.fits             | -min 900 -max 65535 | f32 | - | -
u16-given       | u16.fits             | -min 0 -max 65535 | u16 | - | -
f32-zscale      | f32.fits             | -zscale   | f32   | pass:f32-given | -
u16-zscale      | u16.fits             | -zscale   | u16   | pass:u16-given | -
u16-t1          | u16.fits             | -threads 1 | floor | -   | -
f32-t1          | f32.fits             | -threads 1 | floor | -   | -
cube3-t1        | cube3.fits           | -threads 1 | floor | -   | -
small-u16       | small-u16.fits       |           | floor | 2   | 3
small-u16-range | small-u16-range.fits |           | floor | 2   | 3
small-f32       | small-f32.fits       |           | floor | 2   | 3
small-u8        | small-u8.fits        |           | floor | 2   | 3
small-f64       | small-f64.fits       |           | floor | 2   | 3
small-cube3-ppm | small-cube3.fits     |           | floor | 2   | 3
small-cube4-im2 | small-cube4.fits     | -image 2  | floor | 2   | 3
'

ROUNDS=${ROUNDS:-9}
RECORD=0
AGAINST=""
HUGE=0
TILED=0
PNG=0
SECTION_BIN=0
COMPOSITE=0
while [ $# -gt 0 ]; do
    case $1 in
    --record) RECORD=1 ;;
    --against) AGAINST=$2; shift ;;
    --huge) HUGE=1 ;;
    --tiled) TILED=1 ;;
    --png) PNG=1 ;;
    --composite) COMPOSITE=1 ;;
    --section-bin) SECTION_BIN=1 ;;
    *) echo "bench/run.sh: unknown argument $1" >&2; exit 1 ;;
    esac
    shift
done
REFERENCE=bench/reference.sha256
BUILD=build-bench
SMALL_BATCH=20                  # runs per timing for inputs under 8 MiB

bash scripts/deps.sh --bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DFITSCONV_BENCH=ON \
      -DFITSCONV_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 >/dev/null
FITSCONV=$BUILD/converter/fitsconv
FLOOR=$BUILD/bench/floor
TIMER=$BUILD/bench/timer
PREV=""
if [ -n "$AGAINST" ]; then
    PREV=$(bash tools/build_revision.sh "$AGAINST" "$BUILD/prev" 2>"$BUILD/prev-build.log")
    echo "previous build: $AGAINST ($(git rev-parse --short "$AGAINST")) at $PREV"
fi

# The inputs are made again whenever the generator has changed.
INPUTS=$BUILD/inputs
mkdir -p "$INPUTS"
if [ ! -f "$INPUTS/.made" ] || [ "$BUILD/bench/make_inputs" -nt "$INPUTS/.made" ]; then
    echo "making the input images in $INPUTS ..."
    "$BUILD/bench/make_inputs" "$INPUTS"
    touch "$INPUTS/.made"
fi

# Outputs go to memory when it can be had, so that no disk is timed.
if [ -w /dev/shm ]; then
    WORK=$(mktemp -d /dev/shm/fitsconv-bench.XXXXXX)
else
    WORK=$(mktemp -d)
fi
trap 'rm -rf "$WORK"' EXIT

names=() inputs=() piped=() options=() bases=() target_ratio=() target_ms=()
while IFS='|' read -r name input opts base ratio ms; do
    name=$(echo $name)
    [ -z "$name" ] && continue
    # "| file": a pipe, which splits the line once more.
    if [ -z "$(echo $input)" ]; then
        piped+=(1)
        input=$opts
        IFS='|' read -r opts base ratio ms <<<"$base|$ratio|$ms"
    else
        piped+=(0)
    fi
    names+=("$name")
    inputs+=("$INPUTS/$(echo $input)")
    options+=("$(echo $opts)")
    bases+=("$(echo $base)")
    target_ratio+=("$(echo $ratio)")
    target_ms+=("$(echo $ms)")
done <<<"$ROWS"
count=${#names[@]}

row_index() { # the row called $1
    local i
    for ((i = 0; i < count; i++)); do
        [ "${names[$i]}" = "$1" ] && { echo $i; return; }
    done
    echo "bench/run.sh: no row called $1" >&2
    exit 1
}

for ((i = 0; i < count; i++)); do
    in=${inputs[$i]}
    if [ ! -f "$in" ] && [[ "$in" == *.gz ]]; then
        gzip -n -c "${in%.gz}" >"$in"
    fi
done

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

# The options of row $2 for build $1: the previous build, which has no
# -threads, runs on its one thread without it.
options_for() { # binary row
    if [ "$1" = "$PREV" ]; then
        echo "${options[$2]}" | sed -e 's/-threads [0-9]*//'
    else
        echo "${options[$2]}"
    fi
}

# One run of a build on row $2, its peak memory in $WORK/time.
run_measured() { # binary row
    local opts
    read -ra opts <<<"$(options_for "$1" "$2")"
    if [ "${piped[$2]}" = 1 ]; then
        # A pipe, not a redirect: a redirected file would be seekable.
        cat "${inputs[$2]}" | /usr/bin/time -v -o "$WORK/time" "$1" "${opts[@]}"
    else
        /usr/bin/time -v -o "$WORK/time" "$1" "${opts[@]}" "${inputs[$2]}"
    fi
}
# The bytes of the data the row's input holds (a pipe or gzip data is held
# in memory at most this size).
data_bytes() { # row
    local f=${inputs[$1]}
    stat -c %s "${f%.gz}"
}

# Check the outputs, and take the peak memory of each run.
cols=() rows=() bytes=() rss=() prev_rss=() data=() batch=() sums=()
failed=0
for ((i = 0; i < count; i++)); do
    out=$WORK/out
    if ! run_measured "$FITSCONV" $i >"$out" 2>"$WORK/err"; then
        echo "bench/run.sh: ${names[$i]}: fitsconv failed:" >&2
        cat "$WORK/err" >&2
        exit 1
    fi
    rss+=("$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time")")
    if [ -n "$PREV" ]; then
        if ! run_measured "$PREV" $i >"$WORK/prev-out" 2>"$WORK/err" ||
                ! cmp -s "$out" "$WORK/prev-out"; then
            echo "bench/run.sh: ${names[$i]}: the previous build fails or differs" >&2
            failed=1
        fi
        prev_rss+=("$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time")")
    fi
    data+=("$(data_bytes $i)")
    read -r c r < <(head -n 2 "$out" | tail -n 1)
    cols+=("$c")
    rows+=("$r")
    bytes+=("$(stat -c %s "$out")")
    sum=$(sha256sum "$out" | cut -d' ' -f1)
    sums+=("$sum")
    if [ "$(stat -c %s "${inputs[$i]}")" -lt $((8 << 20)) ]; then
        batch+=("$SMALL_BATCH")
    else
        batch+=(1)
    fi
    if [ $RECORD = 0 ]; then
        want=$(awk -v n="${names[$i]}" '$1 == n {print $2}' "$REFERENCE" 2>/dev/null || true)
        if [ -z "$want" ]; then
            echo "note: ${names[$i]} has no reference output yet (bash bench/run.sh --record)"
        elif [ "$want" != "$sum" ]; then
            echo "bench/run.sh: ${names[$i]}: the output differs from the reference" >&2
            failed=1
        fi
    fi
done
if [ $failed = 1 ]; then
    echo "bench/run.sh: outputs changed; nothing timed" >&2
    exit 1
fi
if [ $RECORD = 1 ]; then
    {
        echo "# The output of every benchmark row (bench/run.sh), from the build"
        echo "# the figures were taken with.  Remade by bash bench/run.sh --record."
        for ((i = 0; i < count; i++)); do
            echo "${names[$i]} ${sums[$i]}"
        done
    } >"$REFERENCE"
    echo "wrote $REFERENCE"
else
    echo "every output is identical to the reference"
fi

# Interleaved rounds.  times[i], ratios[i] and cpu_ratios[i] collect one
# figure per round: the wall time, its ratio to the row compared with, and
# the same ratio of processor time (less swayed by a busy machine).
times=() ratios=() cpu_ratios=() prev_ratios=()
for ((i = 0; i < count; i++)); do
    times+=(""); ratios+=(""); cpu_ratios+=(""); prev_ratios+=("")
done
time_build() { # binary row
    local opts
    read -ra opts <<<"$(options_for "$1" "$2")"
    if [ "${piped[$2]}" = 1 ]; then
        "$TIMER" "${batch[$2]}" "$WORK/out" -p "${inputs[$2]}" "$1" "${opts[@]}"
    else
        "$TIMER" "${batch[$2]}" "$WORK/out" "$1" "${opts[@]}" "${inputs[$2]}"
    fi
}
time_fitsconv() { # row
    time_build "$FITSCONV" "$1"
}
time_floor() { # row
    "$TIMER" "${batch[$1]}" "$WORK/floor-out" "$FLOOR" "${inputs[$1]}" \
        "${cols[$1]}" "${rows[$1]}" "${bytes[$1]}"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f", a / b}'; }
echo "timing: $ROUNDS rounds ..."
for ((round = 1; round <= ROUNDS; round++)); do
    for ((i = 0; i < count; i++)); do
        # A large allocation right after smaller ones (or after a pause) can
        # cost far more than the next one of its size, as the system finds
        # and clears the memory afresh.  One untimed run of the row first
        # (its array and its output are the largest of the pair) puts both
        # timed runs on the footing of a long batch of conversions, where
        # memory is handed from one run to the next.
        time_fitsconv $i >/dev/null
        # The row and what it is compared with, side by side.
        if [ "${bases[$i]}" = floor ]; then
            base_run="time_floor $i"
        else
            base_run="time_fitsconv $(row_index "${bases[$i]}")"
        fi
        if ((round % 2)); then
            read -r t tc < <(time_fitsconv $i)
            read -r f fc < <($base_run)
        else
            read -r f fc < <($base_run)
            read -r t tc < <(time_fitsconv $i)
        fi
        times[$i]+=" $t"
        ratios[$i]+=" $(ratio "$t" "$f")"
        cpu_ratios[$i]+=" $(ratio "$tc" "$fc")"
        # The previous build on the same row, just after (or before).
        if [ -n "$PREV" ]; then
            if ((round % 2)); then
                read -r p pc < <(time_build "$PREV" $i)
                read -r t2 t2c < <(time_fitsconv $i)
            else
                read -r t2 t2c < <(time_fitsconv $i)
                read -r p pc < <(time_build "$PREV" $i)
            fi
            prev_ratios[$i]+=" $(ratio "$t2" "$p")"
        fi
    done
done

median() {
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1}
        END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
above() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a > b)}'; }

echo
printf '%-16s %8s  %-9s %6s %-12s %4s  %6s  %8s %9s %4s  %8s' row "wall ms" vs ratio \
    target "" "cpu" "peak MiB" "bound MiB" "" "out MB/s"
[ -n "$PREV" ] && printf '  %6s %9s %7s %4s' "prev" "prev MiB" "slowest" ""
echo
missed=0
for ((i = 0; i < count; i++)); do
    # shellcheck disable=SC2086
    t=$(median ${times[$i]})
    # shellcheck disable=SC2086
    q=$(median ${ratios[$i]})
    # shellcheck disable=SC2086
    qc=$(median ${cpu_ratios[$i]})
    target="" verdict=""
    limit=${target_ratio[$i]}
    if [[ "$limit" == pass:* ]]; then
        # shellcheck disable=SC2086
        limit=$(awk -v g="$(median ${ratios[$(row_index "${limit#pass:}")]})" \
            'BEGIN {printf "%.2f", 2 - g}')
    fi
    if [ "$limit" != - ]; then
        target="<=${limit}x"
        verdict=ok
        above "$q" "$limit" && verdict=MISS
    fi
    if [ "${target_ms[$i]}" != - ]; then
        target="$target <=${target_ms[$i]}ms"
        [ -z "$verdict" ] && verdict=ok
        above "$(awk -v t="$t" 'BEGIN {print t * 1000}')" "${target_ms[$i]}" && verdict=MISS
    fi
    # Peak memory: 24 MiB from a regular file, whatever the image; a pipe
    # or gzip data may be held whole, so its data's size more.
    bound=24
    if [ "${piped[$i]}" = 1 ] || [[ "${inputs[$i]}" == *.gz ]]; then
        bound=$(awk -v d="${data[$i]}" 'BEGIN {printf "%.1f", d / 1048576 + 24}')
    fi
    peak=$(awk -v k="${rss[$i]}" 'BEGIN {printf "%.1f", k / 1024}')
    memory=ok
    above "$peak" "$bound" && memory=MISS
    if [ "$verdict" = MISS ] || [ "$memory" = MISS ]; then
        missed=$((missed + 1))
    fi
    printf '%-16s %8.1f  %-9s %6.2f %-12s %4s  %6.2f  %8s %9s %4s  %8.0f' "${names[$i]}" \
        "$(awk -v t="$t" 'BEGIN {print t * 1000}')" "${bases[$i]}" "$q" "$target" \
        "$verdict" "$qc" "$peak" "$bound" "$memory" \
        "$(awk -v b="${bytes[$i]}" -v t="$t" 'BEGIN {print b / t / 1e6}')"
    if [ -n "$PREV" ]; then
        # shellcheck disable=SC2086
        qp=$(median ${prev_ratios[$i]})
        # shellcheck disable=SC2086
        slowest=$(printf '%s\n' ${times[$i]} | sort -g | tail -n 1)
        spread=$(ratio "$slowest" "$t")
        prev_peak=$(awk -v k="${prev_rss[$i]}" 'BEGIN {printf "%.1f", k / 1024}')
        # The rows against the previous build: on every core, the 16-bit
        # image with a scan, the float32 one and the colour cube at most
        # 0.65 of its time, every other large row no slower; on one thread
        # (-threads 1) and the small rows at most 1.05; and no 8192 x 8192
        # round much slower than the median.
        prev_verdict=ok
        prev_target=1.05
        case ${names[$i]} in
        u16 | f32 | cube3-ppm) prev_target=0.65 ;;
        *) [ "${batch[$i]}" = 1 ] && [[ "${options[$i]}" != *"-threads 1"* ]] && prev_target=1 ;;
        esac
        if above "$qp" "$prev_target"; then
            prev_verdict=MISS
        fi
        if [ "${batch[$i]}" = 1 ]; then
            if [ "${cols[$i]}" -ge 8192 ] && above "$spread" 1.5; then
                prev_verdict=MISS
            fi
        fi
        [ $prev_verdict = MISS ] && missed=$((missed + 1))
        printf '  %6.2f %9s %7.2f %4s' "$qp" "$prev_peak" "$spread" "$prev_verdict"
    fi
    echo
done
if [ "${ROUNDS_SHOWN:-0}" = 1 ]; then
    echo
    echo "every round: wall seconds; ratio of wall; ratio of processor time"
    for ((i = 0; i < count; i++)); do
        echo "${names[$i]}:${times[$i]};${ratios[$i]};${cpu_ratios[$i]};${prev_ratios[$i]}"
    done
fi
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ $TILED = 1 ]; then
    echo
    bash bench/tiled.sh "$BUILD" "$FITSCONV" ${PREV:+"$PREV"} || missed=$((missed + 1))
fi
if [ $PNG = 1 ]; then
    echo
    bash bench/png.sh "$BUILD" "$FITSCONV" || missed=$((missed + 1))
fi
if [ $HUGE = 1 ]; then
    echo
    bash bench/huge.sh "$BUILD" "$FITSCONV" ${PREV:+"$PREV"} || missed=$((missed + 1))
fi
if [ $SECTION_BIN = 1 ]; then
    echo
    bash bench/section_bin.sh "$BUILD" "$FITSCONV" || missed=$((missed + 1))
fi
if [ $COMPOSITE = 1 ]; then
    echo
    bash bench/composite.sh "$BUILD" "$FITSCONV" || missed=$((missed + 1))
fi
if [ $missed = 0 ]; then
    echo "every target met"
else
    echo "$missed row(s) missed a target"
fi
