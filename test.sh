#!/usr/bin/env bash
# Builds everything and runs every test.  With --sanitize the build has
# AddressSanitizer and UndefinedBehaviorSanitizer in it (build-sanitize/);
# with --tsan, ThreadSanitizer (build-tsan/), which any race between the
# threads of a run ends with a report and a failure.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
dir=build
flags=(-DCMAKE_BUILD_TYPE=Release -DFITSCONV_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
    dir=build-sanitize
    flags=(-DCMAKE_BUILD_TYPE=Debug -DFITSCONV_WERROR=ON -DFITSCONV_SANITIZE=ON)
elif [ "${1:-}" = "--tsan" ]; then
    dir=build-tsan
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFITSCONV_WERROR=ON -DFITSCONV_TSAN=ON)
    # A race fails the run that has it, and so the test.
    export TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}"
fi
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
# A build that found no test must not pass for a green one.
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$(nproc)"
