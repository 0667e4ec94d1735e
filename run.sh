#!/usr/bin/env bash
# Builds fitsconv and runs it.  With no arguments it converts the bundled
# samples into build/starfield.pgm, build/starfield-rgb.ppm and the colour
# composite build/field-gri.ppm; with
# arguments it runs fitsconv with them (the image goes to standard output).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target fitsconv -j"$(nproc)" >/dev/null
if [ $# -gt 0 ]; then
    exec build/converter/fitsconv "$@"
fi
build/converter/fitsconv examples/starfield.fits > build/starfield.pgm
build/converter/fitsconv examples/starfield-rgb.fits > build/starfield-rgb.ppm
build/converter/fitsconv -stretch lupton:5,800 -min 400 "examples/field-gri.fits[I]" \
    "examples/field-gri.fits[R]" "examples/field-gri.fits[G]" > build/field-gri.ppm
echo "wrote build/starfield.pgm, build/starfield-rgb.ppm and build/field-gri.ppm"
