// Block sums for -bin: the finite physical values of each block added in
// file order, and their means.
#include "binning.h"

#include "imagelib.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

void init_block_sums(block_sums *b, int blocks, int side)
{
    b->blocks = blocks;
    b->side = side;
    b->sum = (double *)calloc((size_t)blocks, sizeof *b->sum);
    b->count = (int64_t *)calloc((size_t)blocks, sizeof *b->count);
    if (b->sum == nullptr || b->count == nullptr)
        pm_error("out of memory for a row of %d blocks", blocks);
}

void clear_block_sums(block_sums *b)
{
    memset(b->sum, 0, (size_t)b->blocks * sizeof *b->sum);
    memset(b->count, 0, (size_t)b->blocks * sizeof *b->count);
}

// Every sample of the type gives a finite physical value, none undefined:
// then nothing need be looked at but the sum (the values lie between
// those of the type's two extremes).
static bool all_finite(const bin_scaling *s)
{
    const double e = s->type->extreme;
    return s->type->integer && !s->blank.given && std::isfinite(e * s->bscale + s->bzero) &&
           std::isfinite(-e * s->bscale + s->bzero);
}

// Blocks taken four at a time, each with its own sum, so that four chains
// of additions run side by side; within a block the values are still
// added left to right, one at a time.
template <typename S>
static void add_finite_row(block_sums *b, double bscale, double bzero,
                           const unsigned char *row)
{
    const int side = b->side;
    const size_t step = (size_t)side * S::SIZE;
    int block = 0;
    for (; block + 4 <= b->blocks; block += 4) {
        const unsigned char *p = row + (size_t)block * step;
        double s0 = b->sum[block], s1 = b->sum[block + 1];
        double s2 = b->sum[block + 2], s3 = b->sum[block + 3];
        for (int k = 0; k < side; k++) {
            const unsigned char *q = p + (size_t)k * S::SIZE;
            s0 += (double)S::load(q) * bscale + bzero;
            s1 += (double)S::load(q + step) * bscale + bzero;
            s2 += (double)S::load(q + 2 * step) * bscale + bzero;
            s3 += (double)S::load(q + 3 * step) * bscale + bzero;
        }
        b->sum[block] = s0;
        b->sum[block + 1] = s1;
        b->sum[block + 2] = s2;
        b->sum[block + 3] = s3;
        for (int i = 0; i < 4; i++)
            b->count[block + i] += side;
    }
    for (; block < b->blocks; block++) {
        const unsigned char *p = row + (size_t)block * step;
        double s = b->sum[block];
        for (int k = 0; k < side; k++)
            s += (double)S::load(p + (size_t)k * S::SIZE) * bscale + bzero;
        b->sum[block] = s;
        b->count[block] += side;
    }
}

// Each value looked at: NaN, infinities and blank samples are left out.
template <typename S, bool blanks>
static void add_checked_row(block_sums *b, double bscale, double bzero, int64_t blank,
                            const unsigned char *row)
{
    const int side = b->side;
    const unsigned char *p = row;
    for (int block = 0; block < b->blocks; block++) {
        double s = b->sum[block];
        int64_t n = b->count[block];
        for (int k = 0; k < side; k++, p += S::SIZE) {
            const typename S::value v = S::load(p);
            if (blanks && (int64_t)v == blank)
                continue;
            const double x = (double)v * bscale + bzero;
            if (!std::isfinite(x))
                continue;
            s += x;
            n++;
        }
        b->sum[block] = s;
        b->count[block] = n;
    }
}

void add_row_to_blocks(block_sums *b, const bin_scaling *scaling, const unsigned char *row)
{
    const double bscale = scaling->bscale, bzero = scaling->bzero;
    const int64_t blank = scaling->blank.value;
    const bool finite = all_finite(scaling);
    dispatch_samples(scaling->type->kind, scaling->blank.given, [&](auto s, auto k) {
        using S = decltype(s);
        if (finite)
            add_finite_row<S>(b, bscale, bzero, row);
        else
            add_checked_row<S, decltype(k)::value>(b, bscale, bzero, blank, row);
    });
}

void block_means(const block_sums *b, unsigned char *out)
{
    for (int i = 0; i < b->blocks; i++, out += 8) {
        const double mean = b->count[i] > 0 ? b->sum[i] / (double)b->count[i] : NAN;
        uint64_t bits;
        memcpy(&bits, &mean, sizeof bits);
        for (int j = 7; j >= 0; j--, bits >>= 8)
            out[j] = (unsigned char)(bits & 0xFF);
    }
}

void free_block_sums(block_sums *b)
{
    free(b->sum);
    free(b->count);
    b->sum = nullptr;
    b->count = nullptr;
}
