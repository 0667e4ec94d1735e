// The extremes of a run of samples, the scan's fold.  The scan, -percent
// and -percent's first pass take their extremes here, so the plain scan
// and -percent 100 agree to the bit.
#ifndef CONVERTER_EXTREMES_H
#define CONVERTER_EXTREMES_H

#include "fits_header.h"
#include "fits_sample.h"

#include <cstddef>
#include <cstdint>

// Folds count samples of this bitpix, given as the bytes read from the file,
// into the scan's extremes: the result is exactly what reading them one by
// one with read_value and applying "if (v > *hi) *hi = v; if (v < *lo)
// *lo = v;" in file order gives, NaN, infinities and signed zeros included,
// where samples whose stored value is the blank value are passed over (see
// fits_blank).
void fold_extremes(int bitpix, const unsigned char *bytes, size_t count,
                   sample_blank blank, double *lo, double *hi,
                   loop_form form = LOOP_FAST);

#endif
