// HCOMPRESS decoding of one tile: the bit planes of the H-transform's
// coefficients, their signs, the scale they were divided by, and the
// inverse transform (with the smoothing the encoder's SMOOTH asks for).
//
// A code is a header of 25 bytes: the magic bytes DD 99; the tile's rows,
// then its columns, then the scale, 32 bits each, big-endian; the first
// coefficient (the only one not coded as planes), 64 bits; and the count of
// bit planes of the first quadrant, of the second and third together, and
// of the fourth, a byte each.  A stream of bits follows, the first in a
// byte's top bit: the four quadrants' planes, a nybble 0 that ends them,
// then, from the next whole byte on, a sign bit for every coefficient some
// plane set, in row order over the whole tile.
//
// The coefficients are split into quadrants: rows [0, rows2) or [rows2,
// rows) by columns [0, cols2) or [cols2, cols), rows2 and cols2 the halves
// rounded up.  A quadrant's planes come from its top bit down.  Each
// starts with a format nybble: 0 for a plane written out, a nybble per 2 x
// 2 cell of the quadrant in row order, or 15 for a plane coded as a
// quadtree.  A quadtree has one Huffman-coded value of 4 bits for the whole
// quadrant; each level below doubles the size (rounded as the halves are)
// and holds a value for each set bit of the level above, read from the
// level's last position back to its first; the last level's values are the
// cells.  A cell's bits 3, 2, 1, 0 are its top left, top right, bottom
// left and bottom right pixels, those outside the quadrant dropped.
//
// The results are those of the field's reference decoder for every code
// its encoder writes.  Its arithmetic wraps in 64 bits where a damaged code
// would carry a sum past them, so the transform runs in unsigned integers:
// the same bits for sound codes, and no undefined behaviour for others.
// Tiles whose header bounds every value within 32 bits take a narrower,
// faster path that computes the same values (see fits_narrow).
#include "tile_hcompress.h"

#include <cstring>
#include <vector>

const size_t HEADER_BYTES = 25;
const unsigned char MAGIC[2] = {0xDD, 0x99};

// Past this the transform's masks and rounding terms (2 to the power of
// the levels, and two more) no longer fit the shifts it makes.
const long long MAX_SIDE = 1LL << 30;

// A plane's bit is set in a 64-bit value, the sign kept apart: bit 62 is
// the highest a magnitude can take.
const int MAX_PLANES = 63;

// The Huffman code of a quadtree's values, looked up by the next 6 bits
// of the stream: the value in the low 4 bits of an entry and the code's
// length above them.  Every 6 bits begin a code.
struct huffman_table {
    unsigned char entry[64];
};

constexpr huffman_table make_huffman_table()
{
    const unsigned char code[16] = {0x3e, 0x00, 0x01, 0x08, 0x02, 0x09, 0x1a, 0x1b,
                                    0x03, 0x1c, 0x0a, 0x1d, 0x0b, 0x1e, 0x3f, 0x0c};
    const unsigned char length[16] = {6, 3, 3, 4, 3, 4, 5, 5, 3, 5, 4, 5, 4, 5, 6, 4};
    huffman_table t = {};
    for (int value = 0; value < 16; value++) {
        const int spare = 6 - length[value];
        for (int low = 0; low < 1 << spare; low++)
            t.entry[code[value] << spare | low] = (unsigned char)(length[value] << 4 | value);
    }
    return t;
}

constexpr huffman_table HUFFMAN = make_huffman_table();

// The stream of bits after the header.  A read past its end takes zeros
// and marks the reader overrun, which the decoder checks after each plane
// and at the end: its loops are bounded by the tile's size, not by the
// bits, so a damaged code can make it do no more than a sound one's work.
struct bit_reader {
    const unsigned char *bytes;
    size_t size;
    uint64_t at;  // bits taken
    bool overrun;
};

// The next n bits (1 to 9) from bit at, the first the highest.
static unsigned peek_bits(const bit_reader *r, unsigned n)
{
    const uint64_t byte = r->at >> 3;
    const unsigned high = byte < r->size ? r->bytes[byte] : 0;
    const unsigned low = byte + 1 < r->size ? r->bytes[byte + 1] : 0;
    const unsigned two = high << 8 | low;
    return two >> (16 - (unsigned)(r->at & 7) - n) & ((1u << n) - 1);
}

static void advance(bit_reader *r, unsigned n)
{
    r->at += n;
    if (r->at > (uint64_t)r->size * 8)
        r->overrun = true;
}

static unsigned take_bits(bit_reader *r, unsigned n)
{
    const unsigned v = peek_bits(r, n);
    advance(r, n);
    return v;
}

static unsigned take_huffman(bit_reader *r)
{
    const unsigned e = HUFFMAN.entry[peek_bits(r, 6)];
    advance(r, e >> 4);
    return e & 15;
}

// The sign bits start at the byte after the one the planes ended in.
static void skip_to_byte(bit_reader *r)
{
    r->at = (r->at + 7) & ~(uint64_t)7;
}

static uint64_t read_be(const unsigned char *c, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | c[i];
    return v;
}

// A header field of 32 bits, signed as the encoder's int was.
static int32_t read_be32(const unsigned char *c)
{
    const uint32_t u = (uint32_t)read_be(c, 4);
    int32_t v;
    memcpy(&v, &u, sizeof v);
    return v;
}

// The log2 of n rounded up: how many times the transform halves a side of
// n (rounding up) to reach 1.
static int levels_of(long long n)
{
    int k = 0;
    while ((1LL << k) < n)
        k++;
    return k;
}

// n halved k times, rounding up each time.
static long long halved(long long n, int k)
{
    return (n + (1LL << k) - 1) >> k;
}

// A quadrant of the coefficients: where it starts in the tile, its size,
// and the row length of the tile.
struct quadrant {
    int64_t *first;
    long long rows, cols, stride;
};

// ORs bit into the pixels the cells' values set: cells holds a value per
// 2 x 2 cell of q in row order.
static void insert_cells(const std::vector<unsigned char> &cells, const quadrant &q, int bit)
{
    const int64_t plane = (int64_t)1 << bit;
    const long long cell_cols = (q.cols + 1) / 2;
    for (long long r = 0; r < q.rows; r += 2) {
        int64_t *top = q.first + r * q.stride;
        int64_t *bottom = top + q.stride;
        const unsigned char *cell = cells.data() + (r / 2) * cell_cols;
        const bool two_rows = r + 1 < q.rows;
        for (long long c = 0; c < q.cols; c += 2) {
            const unsigned v = *cell++;
            const bool two_cols = c + 1 < q.cols;
            if (v & 8)
                top[c] |= plane;
            if (v & 4 && two_cols)
                top[c + 1] |= plane;
            if (v & 2 && two_rows)
                bottom[c] |= plane;
            if (v & 1 && two_rows && two_cols)
                bottom[c + 1] |= plane;
        }
    }
}

// Spreads the values of a quadtree level of ((rows + 1) / 2) x ((cols +
// 1) / 2) into the bits of the level of rows x cols below it, one byte
// each, in row order.
static void expand_level(const std::vector<unsigned char> &above, long long rows,
                         long long cols, std::vector<unsigned char> *below)
{
    const long long above_cols = (cols + 1) / 2;
    unsigned char *b = below->data();
    for (long long r = 0; r < rows; r++) {
        const unsigned char *row = above.data() + (r / 2) * above_cols;
        // The top row of a cell takes bits 3 and 2, the bottom row 1 and 0.
        const unsigned shift = r % 2 == 0 ? 2 : 0;
        for (long long c = 0; c < cols; c++) {
            const unsigned pair = row[c / 2] >> shift & 3;
            b[r * cols + c] = (unsigned char)(c % 2 == 0 ? pair >> 1 : pair & 1);
        }
    }
}

// Reads a quadtree-coded plane of q into cells, a value per cell.
static void read_quadtree(bit_reader *r, const quadrant &q, std::vector<unsigned char> *cells,
                          std::vector<unsigned char> *spare)
{
    const int levels = levels_of(q.rows > q.cols ? q.rows : q.cols);
    (*cells)[0] = (unsigned char)take_huffman(r);
    // Level k is the quadrant halved levels - k times; the last one read
    // is its cells, halved once.
    for (int k = 1; k < levels && !r->overrun; k++) {
        const long long rows = halved(q.rows, levels - k);
        const long long cols = halved(q.cols, levels - k);
        expand_level(*cells, rows, cols, spare);
        unsigned char *b = spare->data();
        for (long long i = rows * cols - 1; i >= 0; i--) {
            if (b[i] != 0)
                b[i] = (unsigned char)take_huffman(r);
        }
        std::swap(*cells, *spare);
    }
}

// Reads a quadrant's planes into its coefficients (zero before).  False
// when a format nybble is not one or the stream ends first.
static bool read_quadrant(bit_reader *r, const quadrant &q, int planes)
{
    const size_t cell_count = (size_t)(((q.rows + 1) / 2) * ((q.cols + 1) / 2));
    std::vector<unsigned char> cells(cell_count), spare(cell_count);
    for (int bit = planes - 1; bit >= 0; bit--) {
        const unsigned format = take_bits(r, 4);
        if (format == 0) {
            for (size_t i = 0; i < cell_count; i++)
                cells[i] = (unsigned char)take_bits(r, 4);
        } else if (format == 15) {
            read_quadtree(r, q, &cells, &spare);
        } else {
            return false;
        }
        if (r->overrun)
            return false;
        insert_cells(cells, q, bit);
    }
    return true;
}

// --- the inverse transform, in wrapping arithmetic ---------------------------

static int64_t to_signed(uint64_t v)
{
    int64_t s;
    memcpy(&s, &v, sizeof s);
    return s;
}

static int64_t add(int64_t a, int64_t b)
{
    return to_signed((uint64_t)a + (uint64_t)b);
}

static int64_t sub(int64_t a, int64_t b)
{
    return to_signed((uint64_t)a - (uint64_t)b);
}

static int64_t shl(int64_t a, unsigned n)
{
    return to_signed((uint64_t)a << n);
}

// An arithmetic shift right: the floor of a / 2^n.
static int64_t sar(int64_t a, unsigned n)
{
    return a >= 0 ? a >> n : to_signed(~(~(uint64_t)a >> n));
}

static int64_t min64(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

static int64_t max64(int64_t a, int64_t b)
{
    return a > b ? a : b;
}

// Rounds v to a multiple of 2^k as the encoder's division did, up by half
// for v >= 0 (by round_up) and by less for v < 0 (round_down).
static int64_t round_to(int64_t v, int64_t round_up, int64_t round_down, int64_t mask)
{
    return add(v, v >= 0 ? round_up : round_down) & mask;
}

// Puts the first half (rounded up) of n values, step apart, at the even
// places and the second half at the odd ones, undoing the encoder's
// grouping of a level's sums and differences.
static void interleave(int64_t *a, long long n, long long step, std::vector<int64_t> *tmp)
{
    const long long half = (n + 1) / 2;
    int64_t *t = tmp->data();
    for (long long i = half; i < n; i++)
        t[i - half] = a[i * step];
    for (long long i = half - 1; i >= 0; i--)
        a[2 * i * step] = a[i * step];
    for (long long i = 1; i < n; i += 2)
        a[i * step] = t[i / 2];
}

// What the smoothing adds to a difference coefficient: the way to target
// (the coefficient that matches its neighbours' means, times 2^shift),
// divided by 2^shift rounding toward zero and held to +-most.
static int64_t nudge(int64_t target, int64_t current, unsigned shift, int64_t most)
{
    const int64_t s = sub(target, shl(current, shift));
    const int64_t below_one = (int64_t)((1u << shift) - 1);
    const int64_t step = s >= 0 ? sar(s, shift) : sar(add(s, below_one), shift);
    return max64(min64(step, most), -most);
}

// The smoothing of a level of rows x cols (the means at the even places,
// the differences at the odd ones), stride the tile's row length: each
// difference moves by at most half the scale toward what interpolating the
// neighbouring means gives, when they change monotonically.  The edges stay.
static void smooth_level(int64_t *a, long long rows, long long cols, long long stride, int scale)
{
    const int64_t most = scale >> 1;
    if (most <= 0)
        return;
    // The differences between rows.
    for (long long i = 2; i < rows - 2; i += 2) {
        for (long long j = 0; j < cols; j += 2) {
            const int64_t before = a[(i - 2) * stride + j], mean = a[i * stride + j];
            const int64_t after = a[(i + 2) * stride + j];
            const int64_t rise = sub(after, mean), fall = sub(mean, before);
            const int64_t high = shl(max64(min64(rise, fall), 0), 2);
            const int64_t low = shl(min64(max64(rise, fall), 0), 2);
            if (low < high) {
                const int64_t target = max64(min64(sub(after, before), high), low);
                int64_t *d = &a[(i + 1) * stride + j];
                *d = add(*d, nudge(target, *d, 3, most));
            }
        }
    }
    // The differences between columns.
    for (long long i = 0; i < rows; i += 2) {
        for (long long j = 2; j < cols - 2; j += 2) {
            const int64_t *row = a + i * stride;
            const int64_t before = row[j - 2], mean = row[j], after = row[j + 2];
            const int64_t rise = sub(after, mean), fall = sub(mean, before);
            const int64_t high = shl(max64(min64(rise, fall), 0), 2);
            const int64_t low = shl(min64(max64(rise, fall), 0), 2);
            if (low < high) {
                const int64_t target = max64(min64(sub(after, before), high), low);
                int64_t *d = &a[i * stride + j + 1];
                *d = add(*d, nudge(target, *d, 3, most));
            }
        }
    }
    // The cross differences.
    for (long long i = 2; i < rows - 2; i += 2) {
        for (long long j = 2; j < cols - 2; j += 2) {
            const int64_t *up = a + (i - 2) * stride, *down = a + (i + 2) * stride;
            const int64_t mean = a[i * stride + j];
            const int64_t up_left = up[j - 2], up_right = up[j + 2];
            const int64_t down_left = down[j - 2], down_right = down[j + 2];
            const int64_t target = sub(add(down_right, up_left), add(up_right, down_left));
            const int64_t dx = shl(a[(i + 1) * stride + j], 1);
            const int64_t dy = shl(a[i * stride + j + 1], 1);
            const int64_t to_dr = sub(down_right, mean), from_dl = sub(mean, down_left);
            const int64_t from_ur = sub(mean, up_right), to_ul = sub(up_left, mean);
            // Each corner bounds the change, less the slopes it already has.
            const int64_t dr = sub(dx, dy), ur = sub(dy, dx), both = add(dx, dy);
            const int64_t high =
                shl(min64(min64(sub(max64(to_dr, 0), both), add(max64(from_dl, 0), dr)),
                          min64(add(max64(from_ur, 0), ur), add(max64(to_ul, 0), both))),
                    4);
            const int64_t low =
                shl(max64(max64(sub(min64(to_dr, 0), both), add(min64(from_dl, 0), dr)),
                          max64(add(min64(from_ur, 0), ur), add(min64(to_ul, 0), both))),
                    4);
            if (low < high) {
                int64_t *d = &a[(i + 1) * stride + j + 1];
                *d = add(*d, nudge(max64(min64(target, high), low), *d, 6, most));
            }
        }
    }
}

// The inverse H-transform of the rows x cols coefficients at a, level by
// level from the coarsest: each 2 x 2 block of a mean and three
// differences becomes four pixels, the lower bits the encoder dropped put
// back as it rounded them.
static void inverse_transform(int64_t *a, long long rows, long long cols, int smooth, int scale)
{
    const int levels = levels_of(rows > cols ? rows : cols);
    std::vector<int64_t> tmp((size_t)(((rows > cols ? rows : cols) + 1) / 2));
    // The mean of the whole tile is a multiple of 2^(levels + 1).
    const int64_t top = (int64_t)1 << levels;
    a[0] = round_to(a[0], top, top - 1, -2 * top);
    for (int k = levels - 1; k >= 0; k--) {
        const long long nrows = halved(rows, k), ncols = halved(cols, k);
        // At level k the differences hx, hy are multiples of 2^(k + 1) and
        // hc of 2^k; the sums halve, and quarter at the last level.
        const int64_t bit0 = (int64_t)1 << k, bit1 = bit0 << 1;
        const int64_t mask0 = -bit0, mask1 = -bit1;
        const int64_t up0 = bit0 >> 1, down0 = k == 0 ? 0 : up0 - 1;
        const int64_t up1 = bit0, down1 = bit0 - 1;
        const unsigned shift = k == 0 ? 2 : 1;
        for (long long i = 0; i < nrows; i++)
            interleave(a + i * cols, ncols, 1, &tmp);
        for (long long j = 0; j < ncols; j++)
            interleave(a + j, nrows, cols, &tmp);
        if (smooth)
            smooth_level(a, nrows, ncols, cols, scale);
        const long long even_rows = nrows & ~1LL, even_cols = ncols & ~1LL;
        for (long long i = 0; i < even_rows; i += 2) {
            int64_t *r0 = a + i * cols, *r1 = r0 + cols;
            for (long long j = 0; j < even_cols; j += 2) {
                int64_t h0 = r0[j];
                int64_t hx = round_to(r1[j], up1, down1, mask1);
                int64_t hy = round_to(r0[j + 1], up1, down1, mask1);
                const int64_t hc = round_to(r1[j + 1], up0, down0, mask0);
                const int64_t low0 = hc & bit0;
                hx = hx >= 0 ? sub(hx, low0) : add(hx, low0);
                hy = hy >= 0 ? sub(hy, low0) : add(hy, low0);
                const int64_t low1 = (hc ^ hx ^ hy) & bit1;
                h0 = h0 >= 0 ? sub(add(h0, low0), low1)
                             : add(h0, low0 == 0 ? low1 : sub(low0, low1));
                r1[j + 1] = sar(add(add(h0, hx), add(hy, hc)), shift);
                r1[j] = sar(sub(add(h0, hx), add(hy, hc)), shift);
                r0[j + 1] = sar(sub(add(h0, hy), add(hx, hc)), shift);
                r0[j] = sar(add(sub(sub(h0, hx), hy), hc), shift);
            }
            if (ncols % 2 == 1) {
                const long long j = even_cols;
                const int64_t hx = round_to(r1[j], up1, down1, mask1);
                const int64_t low1 = hx & bit1;
                const int64_t h0 = r0[j] >= 0 ? sub(r0[j], low1) : add(r0[j], low1);
                r1[j] = sar(add(h0, hx), shift);
                r0[j] = sar(sub(h0, hx), shift);
            }
        }
        if (nrows % 2 == 1) {
            int64_t *r0 = a + even_rows * cols;
            for (long long j = 0; j < even_cols; j += 2) {
                const int64_t hy = round_to(r0[j + 1], up1, down1, mask1);
                const int64_t low1 = hy & bit1;
                const int64_t h0 = r0[j] >= 0 ? sub(r0[j], low1) : add(r0[j], low1);
                r0[j + 1] = sar(add(h0, hy), shift);
                r0[j] = sar(sub(h0, hy), shift);
            }
            if (ncols % 2 == 1)
                r0[even_cols] = sar(r0[even_cols], shift);
        }
    }
}

// --- the narrow path: 32-bit coefficients -----------------------------------
//
// Most tiles of 8- and 16-bit images have coefficients and sums that
// fit in 32 bits with room to spare; hcompress_decode checks that from the
// header before it takes this path, which then needs no wrapping: every
// value it computes is bounded, and the bounds hold in an int32_t.  The
// results are those of the wide path above, which computes the same sums
// without ever wrapping for such tiles.

// The stream after the header, read through a window of 64 bits.  Reads
// past the end take zeros; the callers compare at with the stream's length
// after each plane and at the end, as the wide path's reader does.
struct bit_window {
    const unsigned char *bytes;
    size_t size;
    uint64_t at;    // bits taken
    uint64_t ahead; // the bits from at on, the first in the top bit
    unsigned held;  // how many of them are the stream's
};

// The 57 or more bits from bit at on, the first in the top bit.
static inline uint64_t window_bits(const bit_window *w)
{
    const uint64_t byte = w->at >> 3;
    uint64_t v = 0;
    if (byte + 8 <= w->size) {
        const unsigned char *p = w->bytes + byte;
        for (int i = 0; i < 8; i++)
            v = v << 8 | p[i];
    } else {
        for (uint64_t i = byte; i < byte + 8; i++)
            v = v << 8 | (i < w->size ? w->bytes[i] : 0u);
    }
    return v << (w->at & 7);
}

// Makes at least n (at most 57) bits ahead held.
static inline void window_hold(bit_window *w, unsigned n)
{
    if (w->held < n) {
        w->ahead = window_bits(w);
        w->held = 64 - (unsigned)(w->at & 7);
    }
}

static inline void window_skip(bit_window *w, unsigned n)
{
    w->ahead <<= n;
    w->held -= n;
    w->at += n;
}

// The next n bits (1 to 57).
static inline unsigned window_take(bit_window *w, unsigned n)
{
    window_hold(w, n);
    const unsigned v = (unsigned)(w->ahead >> (64 - n));
    window_skip(w, n);
    return v;
}

static inline unsigned window_huffman(bit_window *w)
{
    window_hold(w, 6);
    const unsigned e = HUFFMAN.entry[w->ahead >> 58];
    window_skip(w, e >> 4);
    return e & 15;
}

// Moves to the next whole byte, dropping what is held.
static inline void window_to_byte(bit_window *w)
{
    w->at = (w->at + 7) & ~(uint64_t)7;
    w->held = 0;
}

// A quadrant of the 32-bit coefficients, as quadrant is of the 64-bit ones.
struct narrow_quadrant {
    int32_t *first;
    long long rows, cols, stride;
};

// ORs bit into the pixels of cell (r, c) of q that v sets.
static inline void narrow_insert_cell(const narrow_quadrant &q, long long r, long long c,
                                      unsigned v, int bit)
{
    int32_t *top = q.first + 2 * r * q.stride + 2 * c;
    const bool two_cols = 2 * c + 1 < q.cols, two_rows = 2 * r + 1 < q.rows;
    top[0] |= (int32_t)(v >> 3 & 1) << bit;
    if (two_cols)
        top[1] |= (int32_t)(v >> 2 & 1) << bit;
    if (two_rows) {
        top[q.stride] |= (int32_t)(v >> 1 & 1) << bit;
        if (two_cols)
            top[q.stride + 1] |= (int32_t)(v & 1) << bit;
    }
}

// A plane written out: a nybble per cell, in row order.
static void narrow_plane_written(bit_window *w, const narrow_quadrant &q, int bit)
{
    const long long full_cols = q.cols / 2, full_rows = q.rows / 2;
    const long long cell_cols = (q.cols + 1) / 2, cell_rows = (q.rows + 1) / 2;
    for (long long r = 0; r < cell_rows; r++) {
        if (r < full_rows) {
            int32_t *top = q.first + 2 * r * q.stride, *bottom = top + q.stride;
            for (long long c = 0; c < full_cols; c++) {
                const unsigned v = window_take(w, 4);
                top[2 * c] |= (int32_t)(v >> 3 & 1) << bit;
                top[2 * c + 1] |= (int32_t)(v >> 2 & 1) << bit;
                bottom[2 * c] |= (int32_t)(v >> 1 & 1) << bit;
                bottom[2 * c + 1] |= (int32_t)(v & 1) << bit;
            }
            if (cell_cols > full_cols)
                narrow_insert_cell(q, r, full_cols, window_take(w, 4), bit);
        } else {
            for (long long c = 0; c < cell_cols; c++)
                narrow_insert_cell(q, r, c, window_take(w, 4), bit);
        }
    }
}

// A plane coded as a quadtree.  Each level is read from its last position
// back, a value for each bit the level above sets at it; the values of
// the levels above the cells go to levels, which holds two of the largest.
static void narrow_plane_quadtree(bit_window *w, const narrow_quadrant &q, int bit,
                                  unsigned char *levels_room, size_t level_bytes)
{
    const int levels = levels_of(q.rows > q.cols ? q.rows : q.cols);
    const unsigned first = window_huffman(w);
    if (levels <= 1) {
        narrow_insert_cell(q, 0, 0, first, bit);
        return;
    }
    unsigned char *above = levels_room, *below = levels_room + level_bytes;
    above[0] = (unsigned char)first;
    long long above_cols = 1;
    for (int k = 1; k < levels; k++) {
        const long long rows = halved(q.rows, levels - k), cols = halved(q.cols, levels - k);
        const bool cells = k == levels - 1;
        if (!cells)
            memset(below, 0, (size_t)(rows * cols));
        for (long long r = rows - 1; r >= 0; r--) {
            const unsigned char *row = above + (r / 2) * above_cols;
            // The top row of a cell above takes its bits 3 and 2, the bottom
            // row 1 and 0, the left column the higher; a last column past
            // cols is dropped.
            const unsigned shift = r % 2 == 0 ? 2 : 0;
            for (long long c = (cols - 1) / 2; c >= 0; c--) {
                const unsigned pair = row[c] >> shift & 3;
                if (pair == 0)
                    continue;
                for (long long at = 2 * c + 1; at >= 2 * c; at--) {
                    if ((pair >> (2 * c + 1 - at) & 1) == 0 || at >= cols)
                        continue;
                    const unsigned v = window_huffman(w);
                    if (!cells)
                        below[r * cols + at] = (unsigned char)v;
                    else if (v != 0)
                        narrow_insert_cell(q, r, at, v, bit);
                }
            }
        }
        std::swap(above, below);
        above_cols = cols;
    }
}

// Reads a quadrant's planes into its coefficients (zero before).  False
// when a format nybble is not one or the stream ends first.
static bool narrow_read_quadrant(bit_window *w, const narrow_quadrant &q, int planes,
                                 unsigned char *levels_room, size_t level_bytes)
{
    const uint64_t total = (uint64_t)w->size * 8;
    const uint64_t cell_bits = (uint64_t)(((q.rows + 1) / 2) * ((q.cols + 1) / 2)) * 4;
    for (int bit = planes - 1; bit >= 0; bit--) {
        const unsigned format = window_take(w, 4);
        if (format == 0) {
            if (w->at + cell_bits > total)
                return false;
            narrow_plane_written(w, q, bit);
        } else if (format == 15) {
            narrow_plane_quadtree(w, q, bit, levels_room, level_bytes);
        } else {
            return false;
        }
        if (w->at > total)
            return false;
    }
    return true;
}

// The sign bits, one for each coefficient not 0, and the scale (1 when
// there is none).  False when the bits run past the stream.
static bool narrow_signs(bit_window *w, int32_t *c, size_t n, int32_t scale)
{
    size_t i = 0;
    while (i < n) {
        uint64_t window = window_bits(w);
        unsigned used = 0;
        for (; i < n && used < 56; i++) {
            const int32_t v = c[i];
            const unsigned set = v != 0;
            const bool negative = (window >> 63 & set) != 0;
            window <<= set;
            used += set;
            c[i] = (negative ? -v : v) * scale;
        }
        w->at += used;
    }
    return w->at <= (uint64_t)w->size * 8;
}

static inline int32_t sar32(int32_t a, unsigned n)
{
    return a >= 0 ? a >> n : ~(~a >> n);
}

static inline int32_t round32(int32_t v, int32_t round_up, int32_t round_down, int32_t mask)
{
    return (v + (v >= 0 ? round_up : round_down)) & mask;
}

// Level k of the inverse transform, from the means of the level above
// (means, (nrows + 1) / 2 x (ncols + 1) / 2 of them, a row of them apart)
// and the differences where the encoder left them in the coefficients
// (c, stride apart), to the nrows x ncols values of dst, dst_stride apart.
// The differences are read in place, so no level is shuffled.
template <typename T>
static void narrow_level(const int32_t *means, const int32_t *c, long long stride,
                         long long nrows, long long ncols, int k, T *dst, long long dst_stride)
{
    const long long mrows = (nrows + 1) / 2, mcols = (ncols + 1) / 2;
    const int32_t bit0 = (int32_t)1 << k, bit1 = bit0 << 1;
    const int32_t mask0 = -bit0, mask1 = -bit1;
    const int32_t up0 = bit0 >> 1, down0 = k == 0 ? 0 : up0 - 1;
    const int32_t up1 = bit0, down1 = bit0 - 1;
    const unsigned shift = k == 0 ? 2 : 1;
    const long long full_rows = nrows / 2, full_cols = ncols / 2;
    for (long long i = 0; i < full_rows; i++) {
        const int32_t *m = means + i * mcols;
        const int32_t *x = c + (mrows + i) * stride, *y = c + i * stride + mcols;
        const int32_t *xy = x + mcols;
        T *d0 = dst + 2 * i * dst_stride, *d1 = d0 + dst_stride;
        for (long long j = 0; j < full_cols; j++) {
            int32_t h0 = m[j];
            int32_t hx = round32(x[j], up1, down1, mask1);
            int32_t hy = round32(y[j], up1, down1, mask1);
            const int32_t hc = round32(xy[j], up0, down0, mask0);
            const int32_t low0 = hc & bit0;
            hx = hx >= 0 ? hx - low0 : hx + low0;
            hy = hy >= 0 ? hy - low0 : hy + low0;
            const int32_t low1 = (hc ^ hx ^ hy) & bit1;
            h0 = h0 >= 0 ? h0 + low0 - low1 : h0 + (low0 == 0 ? low1 : low0 - low1);
            d1[2 * j + 1] = (T)sar32(h0 + hx + hy + hc, shift);
            d1[2 * j] = (T)sar32(h0 + hx - hy - hc, shift);
            d0[2 * j + 1] = (T)sar32(h0 + hy - hx - hc, shift);
            d0[2 * j] = (T)sar32(h0 - hx - hy + hc, shift);
        }
        if (ncols % 2 == 1) {
            const long long j = full_cols;
            const int32_t hx = round32(x[j], up1, down1, mask1);
            const int32_t low1 = hx & bit1;
            const int32_t h0 = m[j] >= 0 ? m[j] - low1 : m[j] + low1;
            d1[2 * j] = (T)sar32(h0 + hx, shift);
            d0[2 * j] = (T)sar32(h0 - hx, shift);
        }
    }
    if (nrows % 2 == 1) {
        const int32_t *m = means + full_rows * mcols;
        const int32_t *y = c + full_rows * stride + mcols;
        T *d0 = dst + 2 * full_rows * dst_stride;
        for (long long j = 0; j < full_cols; j++) {
            const int32_t hy = round32(y[j], up1, down1, mask1);
            const int32_t low1 = hy & bit1;
            const int32_t h0 = m[j] >= 0 ? m[j] - low1 : m[j] + low1;
            d0[2 * j + 1] = (T)sar32(h0 + hy, shift);
            d0[2 * j] = (T)sar32(h0 - hy, shift);
        }
        if (ncols % 2 == 1)
            d0[2 * full_cols] = (T)sar32(m[full_cols], shift);
    }
}

// The inverse transform of the coefficients c into out, no smoothing.
static void narrow_inverse_transform(const int32_t *c, long long rows, long long cols,
                                     int64_t *out)
{
    const int levels = levels_of(rows > cols ? rows : cols);
    // Level k's values go to one buffer when k is odd, to the other when
    // it is even, and the last level's to out.
    std::vector<int32_t> odd((size_t)(halved(rows, 1) * halved(cols, 1)));
    std::vector<int32_t> even((size_t)(halved(rows, 2) * halved(cols, 2)));
    const int32_t top = (int32_t)1 << levels;
    const int32_t first = round32(c[0], top, top - 1, -2 * top);
    const int32_t *means = &first;
    for (int k = levels - 1; k >= 0; k--) {
        const long long nrows = halved(rows, k), ncols = halved(cols, k);
        if (k == 0) {
            narrow_level(means, c, cols, nrows, ncols, k, out, cols);
        } else {
            int32_t *dst = k % 2 == 1 ? odd.data() : even.data();
            narrow_level(means, c, cols, nrows, ncols, k, dst, ncols);
            means = dst;
        }
    }
}

// Whether a tile's values fit the narrow path: with every coefficient at
// most largest (scaled) and the first sum (scaled) as given, the means of
// every level stay within bound = max(|sum| + 2^levels, 3 largest +
// 2^(levels + 2) + 2) and every sum of the four terms of a block within
// bound + 3 largest + 2^(levels + 2).  (A block's difference terms grow by
// their rounding, at most 2^(k + 1) each at level k, its mean by at most
// 3 * 2^k; the halving of the sum takes the mean back under bound.)
static bool fits_narrow(uint64_t largest, int64_t sum, int levels)
{
    const uint64_t limit = INT32_MAX;
    if (largest > limit || levels > 28)
        return false;
    const uint64_t magnitude = sum < 0 ? 0 - (uint64_t)sum : (uint64_t)sum;
    if (magnitude > limit)
        return false;
    const uint64_t rounding = (uint64_t)1 << (levels + 2);
    const uint64_t spread = 3 * largest + rounding + 2;
    const uint64_t first = magnitude + ((uint64_t)1 << levels);
    const uint64_t bound = first > spread ? first : spread;
    return bound + spread <= limit;
}

static int narrow_decode(const unsigned char *code, size_t size, long long rows, long long cols,
                         int32_t scale, int32_t sum, const int planes[4], int64_t *out)
{
    const size_t pixels = (size_t)rows * (size_t)cols;
    std::vector<int32_t> c(pixels);
    bit_window w = {code + HEADER_BYTES, size - HEADER_BYTES, 0, 0, 0};
    const long long rows2 = (rows + 1) / 2, cols2 = (cols + 1) / 2;
    const narrow_quadrant quadrants[4] = {{c.data(), rows2, cols2, cols},
                                          {c.data() + cols2, rows2, cols / 2, cols},
                                          {c.data() + rows2 * cols, rows / 2, cols2, cols},
                                          {c.data() + rows2 * cols + cols2, rows / 2, cols / 2, cols}};
    // Room for two levels of the largest quadrant's quadtrees above its
    // cells: its sides halved twice.
    const size_t level_bytes = (size_t)(halved(rows2, 2) * halved(cols2, 2));
    std::vector<unsigned char> levels_room(2 * level_bytes);
    for (int q = 0; q < 4; q++) {
        if (!narrow_read_quadrant(&w, quadrants[q], planes[q], levels_room.data(), level_bytes))
            return 0;
    }
    if (window_take(&w, 4) != 0 || w.at > (uint64_t)w.size * 8)
        return 0;
    window_to_byte(&w);
    if (!narrow_signs(&w, c.data(), pixels, scale))
        return 0;
    c[0] = sum;
    narrow_inverse_transform(c.data(), rows, cols, out);
    return 1;
}

int hcompress_decode(const unsigned char *code, size_t size, long long rows, long long cols,
                     int smooth, int64_t *out)
{
    // A tile one pixel high or wide has an empty quadrant, which the
    // encoder codes wrongly; fpack never makes one.
    if (rows < 2 || cols < 2 || rows > MAX_SIDE || cols > MAX_SIDE ||
        (uint64_t)rows * (uint64_t)cols > SIZE_MAX / sizeof(int64_t))
        return 0;
    if (size < HEADER_BYTES || memcmp(code, MAGIC, sizeof MAGIC) != 0)
        return 0;
    // The encoder writes the tile's rows (its second axis) first.
    const int32_t code_rows = read_be32(code + 2);
    const int32_t code_cols = read_be32(code + 6);
    const int64_t scale = read_be32(code + 10);
    const int64_t sum = to_signed(read_be(code + 14, 8));
    const int planes[3] = {code[22], code[23], code[24]};
    // A scale of 1 or less (fpack writes a negative one when the noise it
    // measures is beyond 32 bits) leaves the coefficients as they are.
    if (code_rows != rows || code_cols != cols)
        return 0;
    // Every coefficient, times the scale, must fit in 64 bits.
    int most_planes = 0;
    for (int p : planes)
        most_planes = p > most_planes ? p : most_planes;
    if (most_planes > MAX_PLANES)
        return 0;
    const int64_t largest = (int64_t)(((uint64_t)1 << most_planes) - 1);
    if (scale > 1 && (largest > INT64_MAX / scale || sum > INT64_MAX / scale ||
                      sum < INT64_MIN / scale))
        return 0;

    // Smoothing (which only a scale past 1 asks for) runs in 64 bits.
    const int quadrant_planes[4] = {planes[0], planes[1], planes[1], planes[2]};
    const int64_t factor = scale > 1 ? scale : 1;
    if (!(smooth && scale > 1) &&
        fits_narrow((uint64_t)largest * (uint64_t)factor, sum * factor,
                    levels_of(rows > cols ? rows : cols)))
        return narrow_decode(code, size, rows, cols, (int32_t)factor, (int32_t)(sum * factor),
                             quadrant_planes, out);

    const size_t pixels = (size_t)rows * (size_t)cols;
    for (size_t i = 0; i < pixels; i++)
        out[i] = 0;
    bit_reader r = {code + HEADER_BYTES, size - HEADER_BYTES, 0, false};
    const long long rows2 = (rows + 1) / 2, cols2 = (cols + 1) / 2;
    const quadrant quadrants[4] = {{out, rows2, cols2, cols},
                                   {out + cols2, rows2, cols / 2, cols},
                                   {out + rows2 * cols, rows / 2, cols2, cols},
                                   {out + rows2 * cols + cols2, rows / 2, cols / 2, cols}};
    for (int q = 0; q < 4; q++) {
        if (!read_quadrant(&r, quadrants[q], quadrant_planes[q]))
            return 0;
    }
    if (take_bits(&r, 4) != 0 || r.overrun)
        return 0;
    skip_to_byte(&r);
    for (size_t i = 0; i < pixels; i++) {
        if (out[i] != 0 && take_bits(&r, 1) != 0)
            out[i] = -out[i];
    }
    if (r.overrun)
        return 0;
    out[0] = sum;
    if (scale > 1) {
        for (size_t i = 0; i < pixels; i++)
            out[i] *= scale;
    }
    inverse_transform(out, rows, cols, smooth, (int)scale);
    return 1;
}
