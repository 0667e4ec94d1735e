// The display stretches and the correctly rounded functions they need.
#include "stretch.h"

#include "double_double.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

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
static double_double ln_of(double t)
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
static double_double sinh_of(double z)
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
static double_double asinh_of(double z)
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
static double power_of(double x, double a)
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

void init_stretch(stretch_spec *spec, stretch_kind kind, double a)
{
    spec->kind = kind;
    spec->a = a;
    spec->norm = 1.0;
    if (kind == STRETCH_LOG)
        spec->norm = ln_of(a + 1.0).hi;
    else if (kind == STRETCH_ASINH)
        spec->norm = asinh_of(1.0 / a).hi;
    else if (kind == STRETCH_SINH)
        spec->norm = sinh_of(1.0 / a).hi;
}

struct stretch_name {
    const char *name;
    stretch_kind kind;
    int takes_parameter;
    double default_a;
};

static const stretch_name STRETCH_NAMES[] = {
    {"linear", STRETCH_LINEAR, 0, 0.0}, {"sqrt", STRETCH_SQRT, 0, 0.0},
    {"squared", STRETCH_SQUARED, 0, 0.0}, {"power", STRETCH_POWER, 1, 1.0},
    {"log", STRETCH_LOG, 1, 1000.0},    {"asinh", STRETCH_ASINH, 1, 0.1},
    {"sinh", STRETCH_SINH, 1, 1.0 / 3.0},
};

// The whole of text as a decimal number: sign, digits with at most one
// point, an optional exponent, and nothing else.
static int whole_decimal(const char *text, double *value)
{
    if (*text == '\0' || strspn(text, "0123456789+-.eE") != strlen(text))
        return 0;
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0')
        return 0;
    *value = v;
    return 1;
}

int parse_stretch(const char *text, stretch_spec *spec)
{
    const char *colon = strchr(text, ':');
    const size_t name_length = colon ? (size_t)(colon - text) : strlen(text);
    for (const stretch_name &entry : STRETCH_NAMES) {
        if (strlen(entry.name) != name_length ||
            strncmp(entry.name, text, name_length) != 0)
            continue;
        double a = entry.default_a;
        if (colon != nullptr) {
            if (!entry.takes_parameter || !whole_decimal(colon + 1, &a) ||
                !std::isfinite(a) || !(a > 0))
                return 0;
        }
        init_stretch(spec, entry.kind, a);
        return 1;
    }
    return 0;
}

double stretch_value(const stretch_spec *spec, double x)
{
    if (std::isnan(x))
        return x;
    switch (spec->kind) {
    case STRETCH_LINEAR:
        return x;
    case STRETCH_SQRT:
        return std::sqrt(x);
    case STRETCH_SQUARED:
        return x * x;
    case STRETCH_POWER:
        return power_of(x, spec->a);
    case STRETCH_LOG: {
        // Two roundings, as the product and the sum are two steps.
        const double product = spec->a * x;
        return ln_of(product + 1.0).hi / spec->norm;
    }
    case STRETCH_ASINH:
        return asinh_of(x / spec->a).hi / spec->norm;
    case STRETCH_SINH:
        return sinh_of(x / spec->a).hi / spec->norm;
    }
    return x;
}

// k truncated within 0..maxval; NaN gives maxval.
static uint32_t cut_to_maxval(double k, uint32_t maxval)
{
    if (k < 0)
        return 0;
    if (k < maxval)
        return (uint32_t)k;
    return maxval;
}

uint32_t map_stretched(double v, double datamin, double datamax,
                       uint32_t maxval, const stretch_spec *spec)
{
    if (spec->kind == STRETCH_LINEAR) {
        const double scale =
            datamax == datamin ? 1.0 : maxval / (datamax - datamin);
        return cut_to_maxval((v - datamin) * scale, maxval);
    }
    const double x = stretch_place(v, datamin, datamax);
    if (std::isnan(x))
        return maxval;
    return cut_to_maxval(stretch_value(spec, x) * maxval, maxval);
}

// Doubles in [0, 1] in order are their bit patterns in order.
static uint64_t bits_of(double x)
{
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

static double double_of(uint64_t b)
{
    double x;
    memcpy(&x, &b, sizeof x);
    return x;
}

static uint32_t sample_at(const stretch_spec *spec, uint32_t maxval,
                          uint64_t bits)
{
    return cut_to_maxval(stretch_value(spec, double_of(bits)) * maxval, maxval);
}

// Where the curve reaches y, roughly, from its inverse in plain doubles.
// Only a first guess for the search: any value would give the same result,
// more slowly.
static double guess_place(const stretch_spec *spec, double y)
{
    switch (spec->kind) {
    case STRETCH_SQRT:
        return y * y;
    case STRETCH_SQUARED:
        return std::sqrt(y);
    case STRETCH_POWER:
        return std::pow(y, 1 / spec->a);
    case STRETCH_LOG:
        return std::expm1(y * spec->norm) / spec->a;
    case STRETCH_ASINH:
        return spec->a * std::sinh(y * spec->norm);
    case STRETCH_SINH:
        return spec->a * std::asinh(y * spec->norm);
    case STRETCH_LINEAR:
        break;
    }
    return y;
}

// The least n in (below, at_or_above] for which reaches(n) holds, given
// that it does not hold for below, holds for at_or_above and, from there
// on, never stops holding: gallop from the guess (when it lies strictly
// between the two) to a bracket, then halve it.
template <typename Reaches>
static uint64_t least_reaching(uint64_t below, uint64_t at_or_above, uint64_t guess,
                               Reaches reaches)
{
    if (guess > below && guess < at_or_above) {
        uint64_t step = 1;
        if (reaches(guess)) {
            at_or_above = guess;
            while (at_or_above - below > step && reaches(at_or_above - step)) {
                at_or_above -= step;
                step *= 2;
            }
            if (at_or_above - below > step)
                below = at_or_above - step;
        } else {
            below = guess;
            while (at_or_above - below > step && !reaches(below + step)) {
                below += step;
                step *= 2;
            }
            if (at_or_above - below > step)
                at_or_above = below + step;
        }
    }
    while (at_or_above - below > 1) {
        const uint64_t middle = below + (at_or_above - below) / 2;
        if (reaches(middle))
            at_or_above = middle;
        else
            below = middle;
    }
    return at_or_above;
}

// The least bit pattern in [floor, ONE] whose sample is k or more, given
// that floor's is below k and ONE's (x = 1) is not.
static uint64_t find_start(const stretch_spec *spec, uint32_t maxval,
                           uint32_t k, uint64_t floor, uint64_t guess)
{
    return least_reaching(floor, bits_of(1.0), guess, [&](uint64_t bits) {
        return sample_at(spec, maxval, bits) >= k;
    });
}

int init_stretch_levels(stretch_levels *levels, const stretch_spec *spec,
                        uint32_t maxval)
{
    if (spec->kind == STRETCH_LINEAR || maxval < 1 || maxval > 65535 ||
        sample_at(spec, maxval, bits_of(0.0)) != 0 ||
        sample_at(spec, maxval, bits_of(1.0)) != maxval)
        return 0;
    levels->maxval = maxval;
    levels->start.assign((size_t)maxval + 1, 0.0);
    uint64_t floor = bits_of(0.0);
    for (uint32_t k = 1; k <= maxval; k++) {
        double guess = guess_place(spec, (double)k / maxval);
        guess = guess > 0 ? (guess < 1 ? guess : 1.0) : 0.0; // NaN too
        const uint64_t start = find_start(spec, maxval, k, floor, bits_of(guess));
        levels->start[k] = double_of(start);
        // The next level starts at or after this one; the pattern just
        // below is still under k.
        floor = start - 1;
    }
    levels->grid = STRETCH_GRID_LEAST;
    while (levels->grid < STRETCH_CELLS_PER_SAMPLE * maxval)
        levels->grid *= 2;
    levels->at_grid.resize((size_t)levels->grid + 1);
    uint32_t k = 0;
    for (uint32_t g = 0; g <= levels->grid; g++) {
        const double x = (double)g / levels->grid;
        while (k < maxval && levels->start[k + 1] <= x)
            k++;
        levels->at_grid[g] = (uint16_t)k;
    }
    return 1;
}

// Doubles in order, as unsigned numbers: the negative ones' patterns turned
// around below the positive ones'.
static uint64_t order_of(double x)
{
    const uint64_t b = bits_of(x);
    return b >> 63 ? ~b : b | (uint64_t)1 << 63;
}

static double double_at_order(uint64_t o)
{
    return double_of(o >> 63 ? o & ~((uint64_t)1 << 63) : ~o);
}

// The least v in (below, at_or_above] (doubles in order) whose place on
// datamin..datamax is x or more, given that below's is under x and
// at_or_above's is not.
static double find_cut(double x, double datamin, double datamax, uint64_t below,
                       uint64_t at_or_above, double guess)
{
    // A NaN guess is no guess: below is never strictly inside.
    const uint64_t g = std::isnan(guess) ? below : order_of(guess);
    return double_at_order(least_reaching(below, at_or_above, g, [&](uint64_t o) {
        return stretch_place(double_at_order(o), datamin, datamax) >= x;
    }));
}

int init_stretch_cuts(stretch_cuts *cuts, const stretch_levels *levels,
                      double datamin, double datamax)
{
    const double width = datamax - datamin;
    if (!(datamax > datamin) || !std::isfinite(width))
        return 0;
    const uint32_t maxval = levels->maxval;
    cuts->maxval = maxval;
    cuts->grid = levels->grid;
    cuts->datamin = datamin;
    cuts->per_cell = cuts->grid / width;
    if (!std::isfinite(cuts->per_cell) || !(cuts->per_cell > 0))
        return 0;
    cuts->start.assign((size_t)maxval + 2, 0.0);
    cuts->start[0] = -INFINITY;
    cuts->start[(size_t)maxval + 1] = NAN;
    // Every level from 1 up starts above datamin, whose place is 0, and at
    // or below datamax, whose place is 1; each starts at or after the one
    // before.
    uint64_t below = order_of(datamin);
    const uint64_t top = order_of(datamax);
    for (uint32_t k = 1; k <= maxval; k++) {
        const double x = levels->start[k];
        const double v = find_cut(x, datamin, datamax, below, top, datamin + x * width);
        cuts->start[k] = v;
        below = order_of(v) - 1;
    }
    cuts->at_cell.resize((size_t)cuts->grid + 3);
    uint32_t k = 0;
    for (uint32_t c = 0; c <= cuts->grid; c++) {
        while (k < maxval && cut_cell(cuts, cuts->start[k + 1]) < c)
            k++;
        cuts->at_cell[c] = (uint16_t)k;
    }
    cuts->at_cell[(size_t)cuts->grid + 1] = (uint16_t)maxval;
    cuts->at_cell[(size_t)cuts->grid + 2] = (uint16_t)maxval;
    return 1;
}
