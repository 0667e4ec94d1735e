// The last stage: the walk over planes and rows, each row mapped and
// written.
#ifndef CONVERTER_RASTER_H
#define CONVERTER_RASTER_H

#include "converter.h"
#include "range.h"

struct fits_input;

// Reads the planes and writes the image to standard output, row by row as
// they are read.  Nothing reaches standard output when a failure can be
// known before the first image byte: a regular file is sized first, and
// other input is read into memory first unless a scan has read it through.
void convert_image(const run_options *opt, fits_input *input,
                   const image_info *image, const scaling *s);

// The same for a composite: the three images' chosen planes as the red,
// green and blue channels, each mapped on its own scaling (all of one
// maxval), or together through the Lupton composite.  The images are of
// one size.
void convert_composite(const run_options *opt, fits_input inputs[],
                       const image_info images[], const scaling s[]);

#endif
