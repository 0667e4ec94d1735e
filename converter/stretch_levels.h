// A stretch's samples by lookup instead of evaluating its curve.
#ifndef CONVERTER_STRETCH_LEVELS_H
#define CONVERTER_STRETCH_LEVELS_H

#include "stretch.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// The samples of map_stretched (mapping.h) without evaluating the curve
// for each: where on x each sample begins, found once by searching the
// doubles in [0, 1], so that a sample is a lookup.  Every step of a curve is correctly rounded and so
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
