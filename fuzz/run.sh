#!/usr/bin/env bash
# Fuzzes fitsconv for SECONDS seconds (default 600) with AFL++ and one
# fuzzing process, on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-fuzz/).
#
#   fuzz/run.sh [SECONDS]
#   FUZZ_SEEDS='tiled-*' fuzz/run.sh 1800     only the seeds of that pattern
#
# The target is the real converter run as a process on each input, so a
# fatal error ends one run exactly as it ends a user's run; the input's last
# three bytes choose the options (fuzz/fuzz_input.h).  It starts from the
# seed corpus (fuzz/corpus, made by fuzz/make_seeds.py), the kept
# reproducers (fuzz/findings) and the queue of the previous session.
# Crashes and hangs land in build-fuzz/out/default/crashes and .../hangs; a
# finding is kept by copying it into fuzz/findings, where the corpus replay
# test runs it through the real binary on every test run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}

bash scripts/deps.sh
if ! command -v afl-fuzz >/dev/null || ! command -v afl-clang-fast++ >/dev/null; then
    echo "installing: afl++" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends afl++ >/dev/null
fi

CC=afl-clang-fast CXX=afl-clang-fast++ cmake -S . -B build-fuzz \
    -DCMAKE_BUILD_TYPE=Release -DFITSCONV_SANITIZE=ON -DFITSCONV_TESTS=OFF \
    -DFITSCONV_FUZZ=ON >/dev/null
cmake --build build-fuzz --target fitsconv_fuzz -j2 >/dev/null

# Every session starts afresh from the seed corpus, the kept reproducers
# and the queue of the session before (a resumed session would ignore new
# seeds).  Findings of the session before must be dealt with first.
out=build-fuzz/out/default
if [ -n "$(find "$out/crashes" "$out/hangs" -type f ! -name README.txt 2>/dev/null)" ]; then
    echo "the last session left findings in $out/crashes and $out/hangs:" >&2
    echo "keep them in fuzz/findings (or delete them) first" >&2
    exit 1
fi
seeds=build-fuzz/seeds
rm -rf "$seeds"
mkdir -p "$seeds"
# shellcheck disable=SC2086
cp fuzz/corpus/${FUZZ_SEEDS:-*} "$seeds"/
if [ -d fuzz/findings ]; then
    cp fuzz/findings/* "$seeds"/ 2>/dev/null || true
fi
if [ -d "$out/queue" ]; then
    for f in "$out"/queue/id:*; do
        cp "$f" "$seeds/previous-$(basename "$f" | cut -d, -f1 | tr : -)"
    done
fi
rm -rf build-fuzz/out

# A sanitizer report must end the run with a signal, which is what the
# fuzzer counts as a crash; the resident-size cap keeps one input from
# taking the machine's memory.  An allocation the input asks for that
# cannot be had must end the run with the converter's own "out of memory"
# line, as it does without the sanitizers, not with the sanitizer's abort.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:hard_rss_limit_mb=4096:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
timeout $((seconds + 120)) afl-fuzz -i "$seeds" -o build-fuzz/out -V "$seconds" \
    -m none -t 2000 -x fuzz/fits.dict -- build-fuzz/fuzz/fitsconv_fuzz @@ >build-fuzz/afl.log 2>&1 || {
    tail -n 30 build-fuzz/afl.log >&2
    exit 1
}

stats=build-fuzz/out/default/fuzzer_stats
grep -E '^(run_time|execs_done|execs_per_sec|corpus_count|bitmap_cvg|edges_found|total_edges|saved_crashes|saved_hangs) ' "$stats"
crashes=$(find build-fuzz/out/default/crashes -type f ! -name README.txt | wc -l)
hangs=$(find build-fuzz/out/default/hangs -type f | wc -l)
echo "findings: $crashes crashes, $hangs hangs (build-fuzz/out/default/)"
