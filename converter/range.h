// The range stage: the intensity range (from the header, the options, or
// the data: the plain scan, -percent, -zscale) and the scaling it gives.
#ifndef CONVERTER_RANGE_H
#define CONVERTER_RANGE_H

#include "converter.h"
#include "stretch.h"

#include <cstdint>

struct fits_input;

// The intensity range and its mapping onto the output's 0..maxval.
struct scaling {
    double datamin;
    double datamax;
    uint32_t maxval;
    double scale;            // output steps per physical unit (linear)
    stretch_spec stretch;    // the curve over the range: any but linear
                             // fixes maxval at 255 (65535 with -depth 16)
    int scanned;             // the data was read through by a scan
    int display_range;       // -percent or -zscale chose the range: like
                             // any curve but linear, it fixes maxval at
                             // 255 (65535 with -depth 16)
};

// Settles datamin and datamax (header, options, or a scan of the data that
// reopens the input), then maxval and scale.  The input is left at the
// first data byte of the image.
void settle_range(const run_options *opt, fits_input *input, image_info *image,
                  scaling *s);

// The ranks of -percent among counted (at least 1) sample values sorted
// ascending: for -percent P, q = (100 - P) / 200, k_lo = floor(q * (N -
// 1)) and k_hi = N - 1 - k_lo; for -percent LO,HI, k_lo = floor((LO / 100)
// * (N - 1)) and k_hi = (N - 1) - floor(((100 - HI) / 100) * (N - 1)),
// each in double precision in that order.  Those are the ranks of the
// physical values; with reversed (a negative BSCALE) the sample ranks that
// give them are returned, N - 1 - k_hi and N - 1 - k_lo.
void percent_ranks(const run_options *opt, uint64_t counted, int reversed,
                   uint64_t *k_lo, uint64_t *k_hi);

// For -percent: the sample values (before bscale and bzero) at the ranks
// percent_ranks gives (reversed for a negative BSCALE) of the counted
// samples sorted ascending, NaN and the samples BLANK marks undefined left
// out.  Rank 0 and rank N - 1 are the scan's own extremes; with no counted
// sample *lo and *hi stay at the scan's starting bounds.  Every pass after
// the first reopens the input.  Memory does not grow with the image.
void percentile_range(const run_options *opt, fits_input *input,
                      image_info *image, double *lo, double *hi);

// For -zscale: the zscale range (zscale.h) of the physical values of the
// samples the conversion reads (the chosen plane, or the three planes in
// file order), NaN and infinities left out.  Returns 0, leaving *lo and *hi
// alone, when there is no finite value.  Reads the input once to count the
// finite values, unless every sample must give one, and once more to take
// the sample, reopening it in between.
int zscale_file_range(fits_input *input, image_info *image, double *lo,
                      double *hi);

#endif
