// The display stretches: a curve laid over the intensity range before the
// samples are cut to 0..maxval, as astronomers' viewers draw faint detail.
//
// With x the physical value's place in the range, ((v * BSCALE + BZERO) -
// min) / (max - min) clipped to [0, 1], the curve gives y in [0, 1] and the
// sample is trunc(y * maxval) within 0..maxval.  The curves are the ones
// astropy.visualization draws, computed step by step as it does, each step
// rounded once:
//
//   sqrt      y = sqrt(x)
//   squared   y = x * x
//   power     y = x^A                                      A > 0, default 1
//   log       y = ln(A * x + 1) / ln(A + 1)                A > 0, default 1000
//   asinh     y = asinh(x / A) / asinh(1 / A)              A > 0, default 0.1
//   sinh      y = sinh(x / A) / sinh(1 / A)                A > 0, default 1/3
//
// ln, asinh, sinh and x^A are rounded correctly (stretch_math.h), so that
// every machine gives the same bits.  The mapping of a physical value
// through a curve is map_stretched (mapping.h); the lookup that gives the
// same samples without evaluating the curve for each is in
// stretch_levels.h.
//
// linear is not a curve on x: it is the plain mapping (the sample is
// (value - min) * maxval / (max - min), truncated), kept byte for byte.
#ifndef STRETCH_H
#define STRETCH_H

#include <cmath>
#include <cstdint>

enum stretch_kind {
    STRETCH_LINEAR,
    STRETCH_SQRT,
    STRETCH_SQUARED,
    STRETCH_POWER,
    STRETCH_LOG,
    STRETCH_ASINH,
    STRETCH_SINH
};

struct stretch_spec {
    stretch_kind kind;
    double a;    // the parameter A; 0 for the curves that take none
    double norm; // log, asinh, sinh: the numerator's value at x = 1
};

// Fills spec for kind and its parameter a, working out norm.  a is taken as
// it is: parse_stretch is where a bad one is refused.
void init_stretch(stretch_spec *spec, stretch_kind kind, double a);

// Reads "NAME" or "NAME:A" (the argument of -stretch) into spec and returns
// 1, or returns 0, leaving spec alone, for a usage error: a name not in the
// list (case matters), a parameter on linear, sqrt or squared, an A that is
// not wholly a decimal number (an empty one, spaces, anything after it, a
// hexadecimal or "inf" form), an A that is not finite (one past the range
// of a double included), or an A at or below 0 (for power too: x^A would
// then not rise with x).
int parse_stretch(const char *text, stretch_spec *spec);

// The whole of text as a decimal number (a stretch's parameter): sign,
// digits with at most one point, an optional exponent, and nothing else.
int whole_decimal(const char *text, double *value);

// The curve's y for x in [0, 1] (NaN stays NaN).  For linear, y = x.
double stretch_value(const stretch_spec *spec, double x);

// v's place in the range as the curves take it: (v - datamin) / (datamax -
// datamin) clipped to [0, 1], or when datamax = datamin, 1 for v above
// datamin and 0 otherwise.  NaN stays NaN, and so does an infinite v on an
// infinitely wide range.
inline double stretch_place(double v, double datamin, double datamax)
{
    if (std::isnan(v))
        return v;
    if (datamax == datamin)
        return v > datamin ? 1.0 : 0.0;
    double x = (v - datamin) / (datamax - datamin);
    if (x < 0)
        x = 0;
    if (x > 1)
        x = 1;
    return x;
}

// k truncated within 0..maxval; NaN gives maxval.  Every mapping onto
// 0..maxval, linear or through a curve, ends here.
inline uint32_t clamp_to_maxval(double k, uint32_t maxval)
{
    if (k < 0)
        return 0;
    if (k < maxval)
        return (uint32_t)k;
    return maxval; // also when k is not a number
}

#endif
