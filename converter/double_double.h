// Double-double arithmetic: a value held as the unevaluated sum hi + lo of
// two doubles, good to about 104 bits.  Built from nothing but IEEE
// additions, multiplications, divisions and square roots, each exactly
// rounded, in a fixed order (the build forbids contracting a * b + c into
// one fused operation), so every result is the same bits on every machine.
// The stretches use it to round their functions correctly, and the zscale
// fit to sum without losing the small differences it is after.
#ifndef DOUBLE_DOUBLE_H
#define DOUBLE_DOUBLE_H

#include <cmath>

struct double_double {
    double hi;
    double lo; // |lo| is at most half an ulp of hi
};

// a + b exactly, for any a and b.
inline double_double dd_two_sum(double a, double b)
{
    double s = a + b;
    double bb = s - a;
    double err = (a - (s - bb)) + (b - bb);
    return double_double{s, err};
}

// a + b exactly, when |a| >= |b| or a is 0: hi is a + b rounded.
inline double_double dd_fast_two_sum(double a, double b)
{
    double s = a + b;
    return double_double{s, b - (s - a)};
}

// Dekker's split of a into two halves of 26 bits each, for exact products.
// |a| must stay below 2^995.
inline void dd_split(double a, double *hi, double *lo)
{
    const double SPLITTER = 134217729.0; // 2^27 + 1
    double t = SPLITTER * a;
    *hi = t - (t - a);
    *lo = a - *hi;
}

// a * b exactly, unless the product underflows.
inline double_double dd_two_prod(double a, double b)
{
    double p = a * b;
    double ah, al, bh, bl;
    dd_split(a, &ah, &al);
    dd_split(b, &bh, &bl);
    double err = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
    return double_double{p, err};
}

inline double_double dd_from(double a)
{
    return double_double{a, 0.0};
}

inline double_double dd_add(double_double a, double_double b)
{
    double_double s = dd_two_sum(a.hi, b.hi);
    double_double t = dd_two_sum(a.lo, b.lo);
    s.lo += t.hi;
    s = dd_fast_two_sum(s.hi, s.lo);
    s.lo += t.lo;
    return dd_fast_two_sum(s.hi, s.lo);
}

inline double_double dd_neg(double_double a)
{
    return double_double{-a.hi, -a.lo};
}

inline double_double dd_sub(double_double a, double_double b)
{
    return dd_add(a, dd_neg(b));
}

inline double_double dd_mul(double_double a, double_double b)
{
    double_double p = dd_two_prod(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return dd_fast_two_sum(p.hi, p.lo);
}

inline double_double dd_mul_d(double_double a, double b)
{
    double_double p = dd_two_prod(a.hi, b);
    p.lo += a.lo * b;
    return dd_fast_two_sum(p.hi, p.lo);
}

// a / b by long division, three quotient digits.
inline double_double dd_div(double_double a, double_double b)
{
    double q1 = a.hi / b.hi;
    double_double r = dd_sub(a, dd_mul_d(b, q1));
    double q2 = r.hi / b.hi;
    r = dd_sub(r, dd_mul_d(b, q2));
    double q3 = r.hi / b.hi;
    double_double q = dd_fast_two_sum(q1, q2);
    return dd_add(q, dd_from(q3));
}

// The square root of a > 0: the double root and one Newton step.
inline double_double dd_sqrt(double_double a)
{
    double s = std::sqrt(a.hi);
    double_double r = dd_sub(a, dd_two_prod(s, s));
    return dd_add(dd_from(s), dd_from(r.hi / (2.0 * s)));
}

#endif
