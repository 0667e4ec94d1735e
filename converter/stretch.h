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
// ln, asinh, sinh and x^A are rounded correctly (to the double nearest the
// exact value), worked out in double-double arithmetic from IEEE operations
// alone, so that every machine gives the same bits: no value of a curve
// comes from the system's libm, since libms differ in their last bits.
//
// linear is not a curve on x: it is the plain mapping (the sample is
// (value - min) * maxval / (max - min), truncated), kept byte for byte.
#ifndef STRETCH_H
#define STRETCH_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// The curve's y for x in [0, 1] (NaN stays NaN).  For linear, y = x.
double stretch_value(const stretch_spec *spec, double x);

// The sample for the physical value v, on the range datamin..datamax
// (datamin <= datamax), with top sample maxval:
//   - linear: k = (v - datamin) * scale, scale = maxval / (datamax -
//     datamin) or 1 when the two are equal; trunc(k) within 0..maxval, and
//     maxval when k is NaN;
//   - any other curve: v NaN gives maxval; x = (v - datamin) / (datamax -
//     datamin) clipped to [0, 1], or when datamax = datamin, 1 for v above
//     datamin and 0 otherwise; then trunc(stretch_value(x) * maxval) within
//     0..maxval, and maxval when that product is NaN.
uint32_t map_stretched(double v, double datamin, double datamax,
                       uint32_t maxval, const stretch_spec *spec);

// The same samples without evaluating the curve for each: where on x each
// sample begins, found once by searching the doubles in [0, 1], so that a
// sample is a lookup.  Every step of a curve is correctly rounded and so
// never falls as x rises, which makes the two ways agree.
//
// A grid of cells over [0, 1] says where to look: at least 65536 cells,
// and at least 64 for each sample value, so that where the curve is not
// steep a cell holds one sample value or the start of one more (65535
// sample values on 65536 cells would leave several to search in a cell
// where the curve rises fast, as asinh and log do near 0).
const uint32_t STRETCH_GRID_LEAST = 65536;
const uint32_t STRETCH_CELLS_PER_SAMPLE = 64;
struct stretch_levels {
    uint32_t maxval;
    uint32_t grid;                  // cells: a power of two
    std::vector<double> start;      // start[k]: the least x whose sample is k or more
    std::vector<uint16_t> at_grid;  // the sample at x = g / grid, g = 0..grid
};

// Fills levels for spec (not linear) and maxval (1..65535).  Returns 0 when
// the curve does not run from sample 0 at x = 0 to maxval at x = 1 (it is
// NaN or infinite somewhere, for extreme values of A): map_stretched is the
// way then.  Costs about 10 evaluations of the curve for each sample value,
// against one for each sample mapped.
int init_stretch_levels(stretch_levels *levels, const stretch_spec *spec,
                        uint32_t maxval);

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

// The largest k in low..high with start[k] <= x, given start[low] <= x
// and starts that never fall.
inline uint32_t last_start_at_or_below(const double *start, uint32_t low, uint32_t high,
                                       double x)
{
    while (low < high) {
        const uint32_t middle = low + (high - low + 1) / 2;
        if (start[middle] <= x)
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

// The sample at place x (from stretch_place; NaN gives maxval), by the
// levels.  Inline, for the loops that map a whole row.
inline uint32_t level_at(const stretch_levels *levels, double x)
{
    if (std::isnan(x))
        return levels->maxval;
    // x * grid is exact, so cell g starts at or below x and the next
    // cell's sample is the most x can have.
    const size_t g = (size_t)(x * levels->grid);
    uint32_t low = levels->at_grid[g];
    uint32_t high = g < (size_t)levels->grid ? levels->at_grid[g + 1] : low;
    // The largest k in low..high with start[k] <= x: mostly a cell holds
    // one sample value or the start of one more.
    if (high == low)
        return low;
    if (high == low + 1)
        return low + (uint32_t)(levels->start[high] <= x);
    return last_start_at_or_below(levels->start.data(), low, high, x);
}

// map_stretched(v, datamin, datamax, levels->maxval, spec), exactly, for the
// spec the levels were made from.
inline uint32_t map_by_levels(double v, double datamin, double datamax,
                              const stretch_levels *levels)
{
    return level_at(levels, stretch_place(v, datamin, datamax));
}

// The levels carried over to physical values, for the samples of the wide
// types: where on v each sample begins, so that a sample costs a
// subtraction and a multiplication to find its cell instead of the
// division that gives its place.  start[k] is the least double v whose
// place (stretch_place on datamin..datamax) reaches the levels' start[k];
// the place never falls as v rises, so the sample of v is the largest k
// with start[k] <= v, the same sample map_by_levels gives.
//
// The cell of v is trunc((v - datamin) * per_cell) within 0..grid, and
// grid + 1 for NaN.  It is not v's place to the last bit, but it never
// falls as v rises, which is all the lookup needs: at_cell[c] is the
// largest k whose start lies in a cell before c, so a v in cell c has a
// sample from at_cell[c] to at_cell[c + 1].  The cells are as many as the
// levels' (at least 64 for each sample value), so that a cell mostly holds
// one sample value or the start of one more, even where the curve is
// steep.
struct stretch_cuts {
    uint32_t maxval;
    uint32_t grid;                 // cells 0..grid for numbers, grid + 1 for NaN
    double datamin;
    double per_cell;               // grid / (datamax - datamin)
    std::vector<double> start;     // maxval + 2 of them; start[maxval + 1] is NaN
    std::vector<uint16_t> at_cell; // grid + 3 of them
};

// Fills cuts from levels for the range datamin..datamax.  Returns 0 when
// the range has no cells of a finite width (datamax <= datamin, a width or
// a per_cell that is not finite): map_by_levels is the way then.
int init_stretch_cuts(stretch_cuts *cuts, const stretch_levels *levels,
                      double datamin, double datamax);

// The cell of the physical value v.
inline uint32_t cut_cell(const stretch_cuts *cuts, double v)
{
    if (std::isnan(v))
        return cuts->grid + 1;
    double y = (v - cuts->datamin) * cuts->per_cell;
    y = y > 0 ? y : 0.0;
    y = y < cuts->grid ? y : (double)cuts->grid;
    return (uint32_t)y;
}

// The sample of the physical value v, in cell (cut_cell of v).
inline uint32_t cut_at(const stretch_cuts *cuts, double v, uint32_t cell)
{
    uint32_t low = cuts->at_cell[cell];
    uint32_t high = cuts->at_cell[cell + 1];
    // Mostly a cell holds one sample value or the start of one more; a
    // start past the cell is above v, and the NaN after the last one is
    // never at or below it.
    if (high - low <= 1)
        return low + (uint32_t)(cuts->start[low + 1] <= v);
    return last_start_at_or_below(cuts->start.data(), low, high, v);
}

#endif
