#!/bin/sh
# Makes the pictures of README.md from fitsconv's own output on the bundled
# samples.  Needs a built fitsconv (./run.sh) and python3.
set -eu
cd "$(dirname "$0")/.."
fitsconv=build/converter/fitsconv
png() { python3 docs/to_png.py > "docs/$1"; }

"$fitsconv" -quiet examples/starfield.fits | png starfield.png
"$fitsconv" -quiet -min 850 -max 1600 examples/starfield.fits | png starfield-sky.png
"$fitsconv" -quiet -min 850 -max 6000 examples/starfield-rgb.fits | png starfield-rgb.png
"$fitsconv" -quiet -stretch asinh examples/starfield.fits | png starfield-asinh.png
"$fitsconv" -quiet -stretch lupton:5,800 -min 400 \
    "examples/field-gri.fits[I]" "examples/field-gri.fits[R]" "examples/field-gri.fits[G]" |
    png field-gri-lupton.png
echo "wrote docs/starfield.png, docs/starfield-sky.png, docs/starfield-rgb.png," \
    "docs/starfield-asinh.png and docs/field-gri-lupton.png"
