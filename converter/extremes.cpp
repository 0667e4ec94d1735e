// The extremes of a run of samples, as the scan takes them.
#include "extremes.h"

#include "fits_header.h"

#include <cmath>
#include <limits>

// Integer samples: the extremes in the samples' own type, widened once.
// Widening to double is exact and keeps the order, so the result is the
// one a sample-by-sample scan in doubles gives.
template <typename S>
static void fold_integers(const unsigned char *p, size_t count, double *lo,
                          double *hi)
{
    typedef typename S::value T;
    if (count == 0)
        return;
    T low = S::load(p);
    T high = low;
    for (size_t i = 1; i < count; i++) {
        T v = S::load(p + i * S::SIZE);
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
template <typename S>
static void fold_integers_except(const unsigned char *p, size_t count,
                                 typename S::value blank, double *lo,
                                 double *hi)
{
    typedef typename S::value T;
    const T top = std::numeric_limits<T>::max();
    const T bottom = std::numeric_limits<T>::min();
    T low = top;
    T high = bottom;
    for (size_t i = 0; i < count; i++) {
        const T v = S::load(p + i * S::SIZE);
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
template <typename S>
static typename S::value first_zero(const unsigned char *p, size_t count)
{
    size_t i = 0;
    while (i + 1 < count && S::load(p + i * S::SIZE) != 0)
        i++;
    return S::load(p + i * S::SIZE);
}

// The running extremes of eight lanes of floating-point samples over the
// first count / 8 * 8 samples, lane k taking samples k, k + 8, k + 16, ...
// NaN compares false, so it changes neither end.  Returns the number of
// samples taken.
template <typename S>
static size_t extremes_in_lanes(const unsigned char *p, size_t count,
                                typename S::value *low,
                                typename S::value *high)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int k = 0; k < 8; k++) {
            typename S::value v = S::load(p + (i + k) * S::SIZE);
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
static size_t extremes_in_vectors(f32_samples, const unsigned char *p,
                                  size_t count, float *low, float *high)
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

static size_t extremes_in_vectors(f64_samples, const unsigned char *p,
                                  size_t count, double *low, double *high)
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
template <typename S>
static void fold_floats(const unsigned char *p, size_t count, double *lo,
                        double *hi, loop_form form)
{
    typedef typename S::value T;
    const int LANES = 8;
    T low[LANES], high[LANES];
    for (int k = 0; k < LANES; k++) {
        low[k] = (T)INFINITY;
        high[k] = (T)-INFINITY;
    }
#ifdef __SSE2__
    size_t i = form == LOOP_FAST ? extremes_in_vectors(S(), p, count, low, high)
                                 : extremes_in_lanes<S>(p, count, low, high);
#else
    (void)form;
    size_t i = extremes_in_lanes<S>(p, count, low, high);
#endif
    for (; i < count; i++) {
        T v = S::load(p + i * S::SIZE);
        low[0] = v < low[0] ? v : low[0];
        high[0] = v > high[0] ? v : high[0];
    }
    for (int k = 1; k < LANES; k++) {
        low[0] = low[k] < low[0] ? low[k] : low[0];
        high[0] = high[k] > high[0] ? high[k] : high[0];
    }
    if (low[0] < *lo)
        *lo = low[0] == 0 ? first_zero<S>(p, count) : low[0];
    if (high[0] > *hi)
        *hi = high[0] == 0 ? first_zero<S>(p, count) : high[0];
}

void fold_extremes(int bitpix, const unsigned char *bytes, size_t count,
                   sample_blank blank, double *lo, double *hi, loop_form form)
{
    // Only integer samples have a blank value, one their type can hold
    // (fits_blank).
    const sample_type *type = find_sample_type(bitpix);
    dispatch_samples(type->kind, blank.given, [&](auto s, auto blanks) {
        using S = decltype(s);
        if constexpr (!S::INTEGER)
            fold_floats<S>(bytes, count, lo, hi, form);
        else if constexpr (decltype(blanks)::value)
            fold_integers_except<S>(bytes, count, (typename S::value)blank.value, lo, hi);
        else
            fold_integers<S>(bytes, count, lo, hi);
    });
}
