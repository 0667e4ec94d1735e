// The correctly rounded functions the stretches need, in double-double
// arithmetic from IEEE operations alone.
#include "stretch_math.h"

#include <cmath>

// ln 2 to 107 bits.
static const double_double LN2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};

// Terms of the power series below: each is summed until what is left lies
// below 2^-106 of the sum over the whole interval it serves.
static const int ATANH_TERMS = 23; // ln m, |(m - 1) / (m + 1)| < 0.172
static const int EXPM1_TERMS = 10; // e^r - 1, |r| < 2^-11
static const int SINH_TERMS = 17;  // sinh z, z <= 1
static const int ASINH_TERMS = 21; // asinh z, z < 1/8

// The series' coefficients, worked out once in double-double.
struct series_coefficients {
    double_double atanh[ATANH_TERMS]; // 1 / (2j + 1)
    double_double expm1[EXPM1_TERMS]; // 1 / (j + 1)!
    double_double sinh[SINH_TERMS];   // 1 / (2j + 1)!
    double_double asinh[ASINH_TERMS]; // (-1)^j (2j)! / (4^j (j!)^2 (2j + 1))
};

static series_coefficients make_coefficients()
{
    series_coefficients c;
    const double_double one = dd_from(1.0);
    for (int j = 0; j < ATANH_TERMS; j++)
        c.atanh[j] = dd_div(one, dd_from(2.0 * j + 1));
    c.expm1[0] = one;
    for (int j = 1; j < EXPM1_TERMS; j++)
        c.expm1[j] = dd_div(c.expm1[j - 1], dd_from(j + 1.0));
    c.sinh[0] = one;
    for (int j = 1; j < SINH_TERMS; j++)
        c.sinh[j] = dd_div(c.sinh[j - 1], dd_from((2.0 * j) * (2.0 * j + 1)));
    // The binomial part (2j)! / (4^j (j!)^2) grows by (2j - 1) / (2j).
    double_double binomial = one;
    c.asinh[0] = one;
    for (int j = 1; j < ASINH_TERMS; j++) {
        binomial = dd_div(dd_mul_d(binomial, 2.0 * j - 1), dd_from(2.0 * j));
        double_double term = dd_div(binomial, dd_from(2.0 * j + 1));
        c.asinh[j] = j % 2 ? dd_neg(term) : term;
    }
    return c;
}

static const series_coefficients &coefficients()
{
    static const series_coefficients c = make_coefficients();
    return c;
}

// sum over j of coefficient[j] * u^j, by Horner's rule.
static double_double horner(const double_double *coefficient, int terms,
                            double_double u)
{
    double_double p = coefficient[terms - 1];
    for (int j = terms - 2; j >= 0; j--)
        p = dd_add(coefficient[j], dd_mul(p, u));
    return p;
}

// ln t for t > 0.  With t = m * 2^k and m in [sqrt(1/2), sqrt(2)),
// ln t = k ln 2 + 2 atanh(s), s = (m - 1) / (m + 1).
double_double ln_of(double t)
{
    if (std::isnan(t) || std::isinf(t))
        return dd_from(t > 0 ? t : NAN);
    if (t <= 0)
        return dd_from(t == 0 ? -INFINITY : NAN);
    int k;
    double m = std::frexp(t, &k); // exact: m in [1/2, 1)
    if (m < 0.70710678118654752440) {
        m *= 2;
        k -= 1;
    }
    const double f = m - 1; // exact, m being within a factor 2 of 1
    const double_double s = dd_div(dd_from(f), dd_two_sum(2.0, f));
    const double_double series =
        horner(coefficients().atanh, ATANH_TERMS, dd_mul(s, s));
    const double_double ln_m = dd_mul(dd_mul_d(s, 2.0), series);
    return dd_add(dd_mul_d(LN2, (double)k), ln_m);
}

// ln w for a double-double w >= 1: ln(w.hi) + ln(1 + w.lo / w.hi), where
// the second term's own square lies below 2^-106.
static double_double ln_of_dd(double_double w)
{
    return dd_add(ln_of(w.hi), dd_from(w.lo / w.hi));
}

// e^a.  With a = k ln 2 + r, |r| <= ln 2 / 2: e^(r / 1024) - 1 by its
// series, squared up ten times as e' - 1 = (e - 1)(e - 1 + 2), then scaled
// by 2^k.  Results below 2^-1022 lose bits to the scaling.
static double_double exp_of(double_double a)
{
    if (std::isnan(a.hi))
        return a;
    if (!(a.hi < 710.0))
        return dd_from(INFINITY);
    if (a.hi < -746.0)
        return dd_from(0.0);
    const double k = std::floor(a.hi * 1.4426950408889634 + 0.5);
    double_double r = dd_sub(a, dd_mul_d(LN2, k));
    r.hi = std::ldexp(r.hi, -10);
    r.lo = std::ldexp(r.lo, -10);
    double_double e =
        dd_mul(r, horner(coefficients().expm1, EXPM1_TERMS, r));
    for (int i = 0; i < 10; i++)
        e = dd_add(dd_mul_d(e, 2.0), dd_mul(e, e));
    const double_double y = dd_add(dd_from(1.0), e);
    return double_double{std::ldexp(y.hi, (int)k), std::ldexp(y.lo, (int)k)};
}

// sinh z for z >= 0.
double_double sinh_of(double z)
{
    if (z == 0 || std::isnan(z))
        return dd_from(z);
    if (z <= 1) {
        // z (1 + z^2/3! + z^4/5! + ...)
        const double_double u = dd_two_prod(z, z);
        return dd_mul_d(horner(coefficients().sinh, SINH_TERMS, u), z);
    }
    if (z < 40) {
        // (e^z - e^-z) / 2, which loses nothing to cancellation past z = 1.
        const double_double e = exp_of(dd_from(z));
        return dd_mul_d(dd_sub(e, dd_div(dd_from(1.0), e)), 0.5);
    }
    // e^z / 2, e^-z being below 2^-115 of it; e^(z - ln 2) keeps the
    // largest values from overflowing on the way.
    return exp_of(dd_sub(dd_from(z), LN2));
}

// asinh z for z >= 0.
double_double asinh_of(double z)
{
    if (z == 0 || std::isnan(z) || std::isinf(z))
        return dd_from(z);
    if (z < 0.125) {
        const double_double u = dd_two_prod(z, z);
        return dd_mul_d(horner(coefficients().asinh, ASINH_TERMS, u), z);
    }
    if (z <= 0x1p60) {
        // ln(z + sqrt(z^2 + 1)), its argument above 1.13.
        const double_double root =
            dd_sqrt(dd_add(dd_two_prod(z, z), dd_from(1.0)));
        return ln_of_dd(dd_add(root, dd_from(z)));
    }
    // ln(2z), leaving out 1/(4 z^2) < 2^-122.
    return dd_add(ln_of(z), LN2);
}

// x^a for x in [0, 1] and a > 0: e^(a ln x).  The exponents whose powers
// have a simpler exact form take it, which also rounds an exact half-way
// case (x * x can be one) to even as it should.
double power_of(double x, double a)
{
    if (a == 1)
        return x;
    if (a == 2)
        return x * x;
    if (a == 0.5)
        return std::sqrt(x);
    if (x == 0)
        return 0.0;
    return exp_of(dd_mul_d(ln_of(x), a)).hi;
}

