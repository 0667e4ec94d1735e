#!/usr/bin/env bash
# Builds everything and runs every test.  With --sanitize the build has
# AddressSanitizer and UndefinedBehaviorSanitizer in it (build-sanitize/).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
dir=build
flags=(-DCMAKE_BUILD_TYPE=Release -DFITSCONV_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
    dir=build-sanitize
    flags=(-DCMAKE_BUILD_TYPE=Debug -DFITSCONV_WERROR=ON -DFITSCONV_SANITIZE=ON)
fi
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
# A build that found no test must not pass for a green one.
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$(nproc)"
