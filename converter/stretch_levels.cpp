// The levels and cuts of a stretch: where on x, and on the physical
// value, each sample begins.
#include "stretch_levels.h"

#include <cmath>
#include <cstring>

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
    return clamp_to_maxval(stretch_value(spec, double_of(bits)) * maxval, maxval);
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
