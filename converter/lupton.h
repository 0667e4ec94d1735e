// The colour composite of Lupton et al. (2004), as astropy's
// make_lupton_rgb draws it: the three channels' physical values are
// brought down by a minimum, their mean intensity I = (r + g + b) / 3 is
// put through an asinh curve, and the three are multiplied by one factor,
// so that a pixel keeps its colour whatever its brightness:
//
//   r, g, b    the physical values less the minimum
//   I          ((r + g) + b) / 3
//   fac        0 when I <= 0, else asinh(I * soften) * slope / I, where
//              soften = Q / S and slope = 0.1 * top / asinh(0.1 * Q)
//   c          c * fac for each channel, 0 when that is below 0
//   m          the largest channel, picked as the reference picks it
//              (r > g ? (r > b ? r : b) : (g > b ? g : b))
//   c          c * top / m for each channel when m >= top
//   sample     trunc(c) within 0..top; NaN gives 0
//
// top is the maxval, 255 (65535 for 16 bits), in every place the reference
// has 255.  Each step is one rounded double operation in that order, and
// asinh is the correctly rounded one of the stretches (stretch_math.h), so
// every machine gives the same bits.  Q below 2^-23 is taken as 0.1 and Q
// above 1e10 as 1e10, as the reference takes them.  A pixel undefined in
// any channel (its physical value NaN: a NaN or BLANK sample) is top in
// all three instead.
#ifndef CONVERTER_LUPTON_H
#define CONVERTER_LUPTON_H

#include "imagelib.h"

#include <cstddef>
#include <cstdint>

struct lupton_spec {
    int given;      // -stretch lupton was asked for
    double q;       // the asinh softening Q, default 8
    double stretch; // the linear stretch S, default 5
};

// Reads "lupton", "lupton:Q" or "lupton:Q,S" (the argument of -stretch)
// into spec and returns 1; returns 0, leaving spec alone, for anything
// else, or for a Q or S that is not wholly a decimal number, not finite,
// a Q below 0 or an S at or below 0.
int parse_lupton(const char *text, lupton_spec *spec);

struct lupton_mapping {
    double minimum; // subtracted from every channel
    double slope;
    double soften;
    double top;     // maxval as a double
    uint32_t maxval;
};

void init_lupton_mapping(lupton_mapping *m, const lupton_spec *spec,
                         double minimum, uint32_t maxval);

// count pixels from the physical values of the three channels (NaN for an
// undefined sample) into whole pixels.
void map_lupton_pixels(const lupton_mapping *m, const double *red,
                       const double *green, const double *blue, size_t count,
                       pixel *row);

#endif
