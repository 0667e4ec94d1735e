// The intensity range and the scale factor.
#include "converter.h"

#include "input.h"

#include "fits_sample.h"

#include <cmath>
#include <cstdlib>
#include <limits>

// The scan reads this many bytes at a time: whole samples, in cache.
static const size_t SCAN_CHUNK_BYTES = 1 << 16;

// Integer samples: the extremes in the samples' own type, widened once.
// Widening to double is exact and keeps the order, so the result is the
// one a sample-by-sample scan in doubles gives.
template <typename T, T load(const unsigned char *)>
static void fold_integers(const unsigned char *p, size_t count, double *lo,
                          double *hi)
{
    if (count == 0)
        return;
    T low = load(p);
    T high = low;
    for (size_t i = 1; i < count; i++) {
        T v = load(p + i * sizeof(T));
        low = v < low ? v : low;
        high = v > high ? v : high;
    }
    if (low < *lo)
        *lo = low;
    if (high > *hi)
        *hi = high;
}

// The same, passing over the samples equal to blank.  An undefined sample
// stands in as a value that moves neither end: the type's largest for the
// lowest, its smallest for the highest.  So the lowest can end above the
// highest only when no sample is defined, and the extremes then stay as
// they were.  The stand-in is chosen with a mask of all ones or all zeros
// rather than a branch or a select, which lets the compiler take several
// samples at a time.
template <typename T, T load(const unsigned char *)>
static void fold_integers_except(const unsigned char *p, size_t count,
                                 T blank, double *lo, double *hi)
{
    const T top = std::numeric_limits<T>::max();
    const T bottom = std::numeric_limits<T>::min();
    T low = top;
    T high = bottom;
    for (size_t i = 0; i < count; i++) {
        const T v = load(p + i * sizeof(T));
        const T undefined = (T)(0 - (v == blank)); // all ones or all zeros
        const T for_low = (T)((v & ~undefined) | (top & undefined));
        const T for_high = (T)((v & ~undefined) | (bottom & undefined));
        low = for_low < low ? for_low : low;
        high = for_high > high ? for_high : high;
    }
    if (low > high)
        return;
    if (low < *lo)
        *lo = low;
    if (high > *hi)
        *hi = high;
}

// The first sample equal to zero; the caller knows there is one.
template <typename T, T load(const unsigned char *)>
static T first_zero(const unsigned char *p, size_t count)
{
    size_t i = 0;
    while (i + 1 < count && load(p + i * sizeof(T)) != 0)
        i++;
    return load(p + i * sizeof(T));
}

// The running extremes of eight lanes of floating-point samples over the
// first count / 8 * 8 samples, lane k taking samples k, k + 8, k + 16, ...
// NaN compares false, so it changes neither end.  Returns the number of
// samples taken.
template <typename T, T load(const unsigned char *)>
static size_t extremes_in_lanes(const unsigned char *p, size_t count,
                                T *low, T *high)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int k = 0; k < 8; k++) {
            T v = load(p + (i + k) * sizeof(T));
            low[k] = v < low[k] ? v : low[k];
            high[k] = v > high[k] ? v : high[k];
        }
    }
    return i;
}

#ifdef __SSE2__
// The same with four (or two) lanes to a register.  MINPS and MAXPS give
// their second operand unless the first is smaller (larger), exactly the
// "v < low ? v : low" of one lane.
template <>
size_t extremes_in_lanes<float, load_f32>(const unsigned char *p, size_t count,
                                          float *low, float *high)
{
    __m128 low_a = _mm_loadu_ps(low), low_b = _mm_loadu_ps(low + 4);
    __m128 high_a = _mm_loadu_ps(high), high_b = _mm_loadu_ps(high + 4);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128 a = load4_f32(p + i * 4), b = load4_f32(p + i * 4 + 16);
        low_a = _mm_min_ps(a, low_a);
        high_a = _mm_max_ps(a, high_a);
        low_b = _mm_min_ps(b, low_b);
        high_b = _mm_max_ps(b, high_b);
    }
    _mm_storeu_ps(low, low_a);
    _mm_storeu_ps(low + 4, low_b);
    _mm_storeu_ps(high, high_a);
    _mm_storeu_ps(high + 4, high_b);
    return i;
}

template <>
size_t extremes_in_lanes<double, load_f64>(const unsigned char *p,
                                           size_t count, double *low,
                                           double *high)
{
    __m128d lows[4], highs[4];
    for (int k = 0; k < 4; k++) {
        lows[k] = _mm_loadu_pd(low + 2 * k);
        highs[k] = _mm_loadu_pd(high + 2 * k);
    }
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int k = 0; k < 4; k++) {
            const __m128d v = load2_f64(p + (i + 2 * k) * 8);
            lows[k] = _mm_min_pd(v, lows[k]);
            highs[k] = _mm_max_pd(v, highs[k]);
        }
    }
    for (int k = 0; k < 4; k++) {
        _mm_storeu_pd(low + 2 * k, lows[k]);
        _mm_storeu_pd(high + 2 * k, highs[k]);
    }
    return i;
}
#endif

// Floating-point samples.  Several running pairs of extremes, merged at
// the end, keep the comparisons from waiting on one another; they find the
// same values as one pair in file order, except that +0 and -0 compare
// equal and a scan in file order keeps the zero it met first.  So when a
// zero becomes a new end, it is the chunk's first zero.  Widening float to
// double is exact and keeps the order, so single-precision samples are
// compared as floats.
template <typename T, T load(const unsigned char *)>
static void fold_floats(const unsigned char *p, size_t count, double *lo,
                        double *hi)
{
    const int LANES = 8;
    T low[LANES], high[LANES];
    for (int k = 0; k < LANES; k++) {
        low[k] = (T)INFINITY;
        high[k] = (T)-INFINITY;
    }
    size_t i = extremes_in_lanes<T, load>(p, count, low, high);
    for (; i < count; i++) {
        T v = load(p + i * sizeof(T));
        low[0] = v < low[0] ? v : low[0];
        high[0] = v > high[0] ? v : high[0];
    }
    for (int k = 1; k < LANES; k++) {
        low[0] = low[k] < low[0] ? low[k] : low[0];
        high[0] = high[k] > high[0] ? high[k] : high[0];
    }
    if (low[0] < *lo)
        *lo = low[0] == 0 ? first_zero<T, load>(p, count) : low[0];
    if (high[0] > *hi)
        *hi = high[0] == 0 ? first_zero<T, load>(p, count) : high[0];
}

void fold_extremes(int bitpix, const unsigned char *bytes, size_t count,
                   int64_t blank, double *lo, double *hi)
{
    // Only integer samples have a blank value, one their type can hold
    // (fits_blank_value).
    const bool blanks = blank != FITS_NO_BLANK;
    switch (bitpix) {
    case 8:
        if (blanks)
            fold_integers_except<uint8_t, load_u8>(bytes, count, (uint8_t)blank, lo, hi);
        else
            fold_integers<uint8_t, load_u8>(bytes, count, lo, hi);
        break;
    case 16:
        if (blanks)
            fold_integers_except<int16_t, load_s16>(bytes, count, (int16_t)blank, lo, hi);
        else
            fold_integers<int16_t, load_s16>(bytes, count, lo, hi);
        break;
    case 32:
        if (blanks)
            fold_integers_except<int32_t, load_s32>(bytes, count, (int32_t)blank, lo, hi);
        else
            fold_integers<int32_t, load_s32>(bytes, count, lo, hi);
        break;
    case -32:
        fold_floats<float, load_f32>(bytes, count, lo, hi);
        break;
    case -64:
        fold_floats<double, load_f64>(bytes, count, lo, hi);
        break;
    }
}

// Keeps the extremes of the planes that count, undefined samples left out.
// Every plane up to the last is read through, since a file short anywhere
// is refused: a regular file is sized instead, and its other planes are not
// read.  The samples are taken a chunk at a time, whatever the rows: the
// scan needs only their order.
static void scan_samples(fits_input *input, const image_info *image,
                         double *lo, double *hi)
{
    unsigned char chunk[SCAN_CHUNK_BYTES];
    const sample_type *t = image->type;
    const int64_t blank = fits_blank_value(&image->header);
    double low = t->extreme;
    double high = -t->extreme;
    sample_walk walk;
    start_sample_walk(input, image, image->planes, sizeof chunk, &walk);
    const unsigned char *bytes;
    uint64_t n;
    while (next_samples(input, image, &walk, chunk, &bytes, &n))
        fold_extremes(t->bitpix, bytes, (size_t)n, blank, &low, &high);
    *lo = low;
    *hi = high;
}

// The range that reading the file finds, in physical values: zscale's, the
// ranks of -percent, or the plain extremes.  A range with no value in it
// (no finite value for zscale, none but NaN for the others) is the scan's
// starting bounds, reversed, which the caller refuses.
static void read_range(const run_options *opt, fits_input *input,
                       image_info *image, double *lo, double *hi)
{
    if (opt->zscale && zscale_file_range(input, image, lo, hi))
        return;
    if (opt->zscale) {
        *lo = image->type->extreme;
        *hi = -image->type->extreme;
    } else if (opt->percent_given) {
        percentile_range(opt, input, image, lo, hi);
    } else {
        scan_samples(input, image, lo, hi);
    }
    // A negative bscale reverses the order: the lowest physical value
    // comes from the highest sample, and rank k_lo of the physical
    // values from rank k_hi = N - 1 - k_lo of the samples.
    const fits_header *h = &image->header;
    if (h->bscale < 0) {
        double t = *lo;
        *lo = *hi;
        *hi = t;
    }
    *lo = *lo * h->bscale + h->bzero;
    *hi = *hi * h->bscale + h->bzero;
}

void settle_range(const run_options *opt, fits_input *input, image_info *image,
                  scaling *s)
{
    s->scanned = 0;
    s->stretch = opt->stretch;
    s->datamin = image->header.datamin;
    s->datamax = image->header.datamax;
    if (opt->min_given)
        s->datamin = opt->min_arg;
    if (opt->max_given)
        s->datamax = opt->max_arg;

    const int scan_needed = opt->scanmax || opt->percent_given || opt->zscale ||
                            s->datamin == FITS_NO_DATAMIN ||
                            s->datamax == FITS_NO_DATAMAX;
    if (scan_needed && input->name == nullptr) {
        // Standard input cannot be rewound, so only a named file can be
        // scanned first.
        pm_message("warning: cannot scan max and read from stdin");
    } else if (scan_needed) {
        pm_message("Scanning file for scaling parameters");
        // -printmax with the plain scan reads the image once: a
        // tile-compressed one need not keep what it decodes.
        if (opt->printmax && !opt->percent_given && !opt->zscale)
            keep_no_decoded_planes(input);
        double lo, hi;
        read_range(opt, input, image, &lo, &hi);
        // A decompressed file is checked to its end before its range counts.
        finish_input(input);
        reopen_input(input, image);
        s->scanned = 1;
        s->datamin = opt->min_given ? opt->min_arg : lo;
        s->datamax = opt->max_given ? opt->max_arg : hi;
    }

    // A reversed range would make the width negative and maxval wrap.
    if (s->datamax < s->datamin)
        pm_error("invalid intensity range %g to %g, can't scale", s->datamin,
                 s->datamax);
    compute_scaling(opt->depth, s);
}

void compute_scaling(int depth, scaling *s)
{
    const double width = s->datamax - s->datamin;
    if (s->stretch.kind != STRETCH_LINEAR)
        s->maxval = depth == 16 ? 65535 : 255;
    else if (depth == 8)
        s->maxval = 255;
    else if (depth == 16)
        s->maxval = 65535;
    else if (width < PNM_MAXVAL_LIMIT)
        s->maxval = (uint32_t)width;
    else
        s->maxval = PNM_MAXVAL_LIMIT; // also when the width is not a number
    if (s->datamax == s->datamin)
        s->scale = 1.0;
    else
        s->scale = s->maxval / (s->datamax - s->datamin);
}
