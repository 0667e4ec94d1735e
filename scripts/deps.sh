#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks (the tests fail under CI when a tool is missing).  Does nothing when everything is there.  With --bench
# also what the benchmark needs (Google Benchmark, /usr/bin/time).
set -euo pipefail

missing=()
need() { # need <package> <test command...>
    local package=$1
    shift
    "$@" >/dev/null 2>&1 || missing+=("$package")
}
need cmake command -v cmake
need g++ command -v g++
need make command -v make
need libgtest-dev test -f /usr/include/gtest/gtest.h
need zlib1g-dev test -f /usr/include/zlib.h
need libbz2-dev test -f /usr/include/bzlib.h
# -png encodes through libpng.
need libpng-dev test -f /usr/include/png.h
# The script tests: the manual page rendered and found (groff, man), the
# README's batch conversions (GNU parallel), the benchmark's reference.
need groff-base command -v groff
need man-db command -v man
need parallel command -v parallel
need python3 test -x /usr/bin/python3
# script(1) gives the progress line's test a terminal.
need bsdutils command -v script
# fpack, funpack and imcopy make and check the tile-compressed fixtures:
# the tests' reference, never part of the program.
need libcfitsio-bin command -v fpack
if [ "${1:-}" = "--bench" ]; then
    need libbenchmark-dev test -f /usr/include/benchmark/benchmark.h
    need time test -x /usr/bin/time
fi

if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    if [ "$(id -u)" = 0 ]; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    elif command -v sudo >/dev/null; then
        sudo apt-get update -qq
        sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    else
        echo "please install: ${missing[*]}" >&2
        exit 1
    fi
fi
