#!/bin/sh
# Installs the build into a temporary prefix and uses what was installed:
# the program converts the bundled sample exactly as the built one does, a
# program built against the installed header and library alone runs, and
# man finds the page.  Without man that last check cannot run: the test
# says so and exits 77 (skipped) after the others, or fails when CI is set.
#
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR BUILT_FITSCONV CXX "CXXFLAGS"
set -eu

cmake=$1
build_dir=$2
source_dir=$3
built=$4
cxx=$5
cxxflags=$6

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix=$(mktemp -d "${TMPDIR:-/tmp}/fitsconv-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build_dir" --prefix "$prefix" > "$prefix/install.log" ||
    fail "cmake --install failed: $(cat "$prefix/install.log")"

for file in bin/fitsconv share/man/man1/fitsconv.1 include/ostrel/imagelib.h; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ -x "$prefix/bin/fitsconv" ] || fail "bin/fitsconv is not executable"
library=$(find "$prefix" -name 'libostrel.*' | head -n 1)
[ -n "$library" ] || fail "the ostrel library is not installed"

sample=$source_dir/examples/starfield.fits
"$prefix/bin/fitsconv" "$sample" > "$prefix/installed.pgm" 2> "$prefix/installed.err" ||
    fail "the installed fitsconv fails: $(cat "$prefix/installed.err")"
"$built" "$sample" > "$prefix/built.pgm" 2> /dev/null
cmp -s "$prefix/installed.pgm" "$prefix/built.pgm" ||
    fail "the installed fitsconv writes other bytes than the built one"
[ "$(head -c 11 "$prefix/installed.pgm")" = "$(printf 'P5\n320 240')" ] ||
    fail "the installed fitsconv does not write the 320 x 240 PGM image"
[ "$("$prefix/bin/fitsconv" -version)" = "$("$built" -version)" ] ||
    fail "the installed fitsconv has another version"

cat > "$prefix/client.cpp" << 'EOF'
#include <ostrel/imagelib.h>

int main(int argc, char **argv)
{
    pnm_init(&argc, argv);
    pixel **pixels = (pixel **)pm_allocarray(2, 1, (int)sizeof(pixel));
    pixels[0][0].b = 7;
    pixels[0][1].b = 300;
    pnm_writepnm(stdout, pixels, 2, 1, 300, PGM_FORMAT, 1);
    pm_freearray((void **)pixels, 1);
    pm_close(stdout);
    return pm_keymatch("-sc", "-scanmax", 2) ? 0 : 1;
}
EOF
# shellcheck disable=SC2086 # the flags are words
"$cxx" -std=c++17 $cxxflags -I"$prefix/include" "$prefix/client.cpp" "$library" -lz -lbz2 \
    -o "$prefix/client" 2> "$prefix/client.log" ||
    fail "a program cannot be built against the installed library: $(cat "$prefix/client.log")"
out=$("$prefix/client") || fail "the program built against the installed library fails"
[ "$out" = "$(printf 'P2\n2 1\n300\n7 300')" ] ||
    fail "the program built against the installed library writes: $out"
echo "installed into a temporary prefix; the installed program and library work"

if ! command -v man > /dev/null 2>&1; then
    [ -z "${CI:-}" ] ||
        fail "man is not installed, so man -w cannot be run (scripts/deps.sh installs it)"
    echo "man is not installed: cannot run man -w, so whether man finds the page is not checked"
    exit 77
fi
found=$(MANPATH="$prefix/share/man" man -w fitsconv 2>&1) ||
    fail "man does not find the installed page: $found"
[ "$found" = "$prefix/share/man/man1/fitsconv.1" ] ||
    fail "man finds $found instead of the installed page"
echo "man -w finds the installed page"
