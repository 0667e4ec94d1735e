// The zscale range of IRAF's display, as astropy's ZScaleInterval computes
// it with its defaults: a range that holds the sky and the faint detail and
// leaves out the bright stars, found from a sample of at most 1000 values.
//
// The sample: of the N finite values in file order, every stride-th from
// the first, stride = max(1, N / 1000) (integer division), and at most 1000
// of them.  Then, on the sample sorted:
//   - a line fitted by least squares to (rank, value), over the values not
//     yet rejected; values farther from it than 2.5 times the standard
//     deviation of the kept values' residuals are rejected, and so is every
//     value within a window of max(1, trunc(npix * 0.01)) ranks of a
//     rejected one; at most 5 rounds, stopping when a round rejects nothing
//     new or fewer than max(5, npix / 2) values are kept;
//   - when at least that many are kept, with slope the last fit's slope
//     divided by the contrast 0.25, c = (npix - 1) / 2 and the median m of
//     the sample: low = max(smallest, m - (c - 1) * slope) and
//     high = min(largest, m + (npix - c) * slope);
//   - otherwise, and for fewer than 5 values, the smallest and largest.
#ifndef ZSCALE_H
#define ZSCALE_H

#include "fits_sample.h"

#include <cstddef>
#include <cstdint>

const int ZSCALE_SAMPLES = 1000;

// Takes the sample from values streamed past it in file order.  N must be
// known first, so a caller that cannot know it otherwise counts the finite
// values in a pass of its own (count_finite) and samples in the next.
struct zscale_sampler {
    uint64_t stride;
    uint64_t skip;  // finite values still to pass before the next one taken
    size_t taken;
    double samples[ZSCALE_SAMPLES];
};

// The number of values that are neither NaN nor infinite.
uint64_t count_finite(const double *values, size_t count);

// How many of count IEEE numbers of size bytes (4 or 8, big-endian, as a
// FITS file stores them) are finite: their exponent bits are not all set.
// Counted from the bytes, with SSE2 several at a time (LOOP_PLAIN: one at
// a time).
uint64_t count_stored_finite(const unsigned char *bytes, size_t count, int size,
                             loop_form form = LOOP_FAST);

// Ready to sample a stream of finite_count finite values.
void zscale_sampler_init(zscale_sampler *s, uint64_t finite_count);

// The next count values of the stream (NaN and infinities among them are
// passed over).  Once the sample is full the rest are ignored.
void zscale_sampler_add(zscale_sampler *s, const double *values, size_t count);

// Passes over the next values of the stream, finite of them finite,
// without seeing them, when none of them would be taken, and returns 1;
// returns 0, changing nothing, when one would.
int zscale_sampler_pass_over(zscale_sampler *s, uint64_t finite);

// Whether the sample is full: the rest of the stream cannot change it.
int zscale_sampler_full(const zscale_sampler *s);

// The zscale range of n finite values in file order, sampled already (n at
// most ZSCALE_SAMPLES for astropy's result); sorts them in place.  Returns
// 0, leaving *lo and *hi alone, when n is 0.  The order puts -0 before +0,
// so the ends keep their signs whatever the sort.  The fit is worked out in
// double-double and rounded once, so the limits can differ in their last
// bits from astropy's, whose fit goes through an SVD solver.
int zscale_range(double *samples, size_t n, double *lo, double *hi);

#endif
