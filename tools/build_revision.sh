#!/usr/bin/env bash
# Builds fitsconv from a revision of this repository and prints the path of
# the binary, for comparing it with another build:
#
#   tools/build_revision.sh REV DIR
#   tools/compare_builds.sh "$(tools/build_revision.sh main /tmp/old)" build/converter/fitsconv
#
# REV is anything git names a commit by (main, HEAD~3, a hash).  Its files,
# as committed, are taken with git archive into DIR/src and built in
# DIR/build (Release, without the tests); the build's messages go to
# standard error, so standard output holds only the path.  When DIR already
# holds a build of the same commit, it is used as it is.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 REV DIR" >&2
    exit 2
fi
rev=$1
repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
if ! commit=$(git -C "$repo" rev-parse --verify --quiet "$rev^{commit}"); then
    echo "$0: $rev is not a revision of $repo" >&2
    exit 2
fi
mkdir -p "$2"
dir=$(cd "$2" && pwd)
binary=$dir/build/converter/fitsconv

if [ -x "$binary" ] && [ "$(cat "$dir/commit" 2>/dev/null)" = "$commit" ]; then
    echo "$rev ($commit) is already built in $dir" >&2
    echo "$binary"
    exit 0
fi

rm -rf "$dir/src" "$dir/build" "$dir/commit"
mkdir "$dir/src"
git -C "$repo" archive "$commit" | tar -x -C "$dir/src"
echo "building $rev ($commit) in $dir" >&2
cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DFITSCONV_TESTS=OFF >&2
cmake --build "$dir/build" -j"$(nproc)" --target fitsconv >&2
if [ ! -x "$binary" ]; then
    echo "$0: the build of $rev made no $binary" >&2
    exit 1
fi
echo "$commit" >"$dir/commit"
echo "$binary"
