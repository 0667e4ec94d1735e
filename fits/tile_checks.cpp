// Walking HCOMPRESS codes and PLIO line lists as cfitsio's decoders read
// them, to know before decoding whether they stay in bounds.
#include "tile_checks.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// --- HCOMPRESS -------------------------------------------------------------
//
// A code is a fixed header (two magic bytes; the two sizes, rows then
// columns, and the scale, 32 bits each, big-endian; the sum of all pixels,
// 64 bits; the bit-plane counts of the first quadrant, of the second and
// third together, and of the fourth, a byte each), then a stream of bits,
// first bit in a byte's top bit, then the sign bits.
//
// The image's coefficients are split into four quadrants: rows [0, rows2)
// or [rows2, rows), columns [0, cols2) or [cols2, cols), rows2 and cols2
// being the halves rounded up.  Each quadrant's bit planes come from the
// top one down.  A plane starts with a format nybble: 0 for a plane written
// directly, a nybble per 2 x 2 block of pixels (a "cell"); 15 for a plane
// coded as a quadtree; anything else stops the decoder.  A quadtree starts
// from one 4-bit value for the whole quadrant, and each level below holds a
// value for every set bit of the level above (its four bits being the four
// quarters, clipped to the level's size), read in the reverse of row-major
// order; its last level holds the values of the cells.  The values are
// Huffman coded.  After the four quadrants comes a nybble 0, then, from the
// next whole byte on, a bit for every pixel that some plane set.
//
// The decoder reads the stream byte by byte as it needs bits, so it reads
// the header, then the bits of the planes rounded up to whole bytes, then
// the sign bits rounded up likewise: that is what must fit in the code.

const size_t HEADER_BYTES = 25;

// A size past this makes the decoder's inverse transform shift by 31 and
// more, and run off its array.
const int32_t MAX_SIDE = 1 << 30;

// The Huffman code of the quadtree's values looked up by the code's first
// 6 bits: the value in the low 4 bits of an entry, the code's length in
// bits above them.  Every 6 bits begin some code.
struct huffman_table {
    unsigned char entry[64];
};

constexpr huffman_table make_huffman_table()
{
    // The code of each value 0 to 15, and its length.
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

// Two codes at once, looked up by the first 12 bits (two codes take at
// most 12): the first value in the low 4 bits of an entry, the second
// above it, and the two codes' length in bits above them.
struct pair_table {
    uint16_t entry[4096];
};

constexpr pair_table make_pair_table()
{
    pair_table t = {};
    for (unsigned bits = 0; bits < 4096; bits++) {
        const unsigned first = HUFFMAN.entry[bits >> 6];
        const unsigned rest = (bits << (first >> 4)) & 4095;
        const unsigned second = HUFFMAN.entry[rest >> 6];
        t.entry[bits] =
            (uint16_t)(((first >> 4) + (second >> 4)) << 8 | (second & 15) << 4 | (first & 15));
    }
    return t;
}

constexpr pair_table PAIRS = make_pair_table();

// The 64 bits of c from bit at on, the first in the top bit; bits past the
// size bytes read as zeros.
inline uint64_t peek64(const unsigned char *c, size_t size, uint64_t at)
{
    const size_t byte = (size_t)(at >> 3);
    const unsigned shift = (unsigned)(at & 7);
    uint64_t w = 0;
    unsigned next = 0;
    if (byte < size && size - byte >= 9) {
        memcpy(&w, c + byte, 8);
        w = __builtin_bswap64(w);
        next = c[byte + 8];
    } else {
        for (size_t i = 0; i < 9; i++) {
            const unsigned b = byte < size && i < size - byte ? c[byte + i] : 0;
            if (i < 8)
                w = w << 8 | b;
            else
                next = b;
        }
    }
    return shift == 0 ? w : w << shift | next >> (8 - shift);
}

// The stream after the header, read as the decoder reads it.
struct bit_reader {
    const unsigned char *c;
    size_t size;
    uint64_t at; // bits taken
    uint64_t w;  // the bits from at on, the next in the top bit
    int left;    // how many of w's bits stand for the stream
};

inline void refill(bit_reader *r)
{
    r->w = peek64(r->c, r->size, r->at);
    r->left = 64;
}

inline unsigned take_nybble(bit_reader *r)
{
    if (r->left < 4)
        refill(r);
    const unsigned v = (unsigned)(r->w >> 60);
    r->w <<= 4;
    r->left -= 4;
    r->at += 4;
    return v;
}

inline unsigned take_huffman(bit_reader *r)
{
    if (r->left < 6)
        refill(r);
    const unsigned e = HUFFMAN.entry[r->w >> 58];
    const unsigned length = e >> 4;
    r->w <<= length;
    r->left -= (int)length;
    r->at += length;
    return e & 15;
}

// A quadtree level's nonzero values, in the order they were read: each
// entry column << 4 | value, in groups of one row, each group given by its
// row and the index past its last entry.
struct quadtree_level {
    std::vector<uint32_t> entries;
    std::vector<uint32_t> rows, ends;
    size_t count = 0, groups = 0;
};

// What one quadrant's walk keeps: the bits that any plane set in each
// cell, a nybble per cell in row-major order, 16 to a word, the first in
// the top bits; two quadtree levels; and, for the level being read, the
// columns of the values to read in their order (grouped by row as a
// level's entries are) and the values read.
struct quadrant_walk {
    std::vector<uint64_t> set;
    quadtree_level level, next;
    std::vector<uint32_t> columns, column_rows, column_ends;
    std::vector<unsigned char> values;
};

inline void mark_cell(std::vector<uint64_t> &set, uint64_t cell, unsigned value)
{
    set[cell >> 4] |= (uint64_t)value << (60 - 4 * (cell & 15));
}

inline unsigned cell_bits(const std::vector<uint64_t> &set, uint64_t cell)
{
    return (unsigned)(set[cell >> 4] >> (60 - 4 * (cell & 15))) & 15;
}

int ceil_log2(int n)
{
    int bits = 0;
    while (((int64_t)1 << bits) < n)
        bits++;
    return bits;
}

// The size of level k of a quadtree over n pixels with levels levels
// (log2 of the larger side, rounded up): n halved levels - k times,
// rounding up each time.
inline uint32_t level_size(int n, int levels, int k)
{
    const int halvings = levels - k;
    return (uint32_t)(((uint64_t)n + ((uint64_t)1 << halvings) - 1) >> halvings);
}

// The bits of the stream from bit at on, at least 57 of them, the first
// in the top bit.
inline uint64_t bits_from(const bit_reader *r, uint64_t at)
{
    const size_t byte = (size_t)(at >> 3);
    if (byte < r->size && r->size - byte >= 8) {
        uint64_t w;
        memcpy(&w, r->c + byte, 8);
        return __builtin_bswap64(w) << (at & 7);
    }
    return peek64(r->c, r->size, at);
}

// Reads n Huffman-coded values, handing each to keep(i, value).
template <class Keep>
inline void read_values(bit_reader *r, size_t n, Keep keep)
{
    uint64_t at = r->at;
    size_t i = 0;
    // Four pairs take at most 48 of the 57 bits at hand.
    for (; n - i >= 8; i += 8) {
        uint64_t w = bits_from(r, at);
        for (size_t k = 0; k < 8; k += 2) {
            const unsigned e = PAIRS.entry[w >> 52];
            keep(i + k, e & 15);
            keep(i + k + 1, e >> 4 & 15);
            w <<= e >> 8;
            at += e >> 8;
        }
    }
    for (; i < n; i++) {
        const unsigned e = HUFFMAN.entry[bits_from(r, at) >> 58];
        keep(i, e & 15);
        at += e >> 4;
    }
    r->at = at;
    r->left = 0;
}

// Appends the columns of the values that one row of a level takes from a
// group of entries of the row above: for each entry from the first, the
// bits low and high of its value (the quarters at column 2c + 1 and 2c),
// the one at 2c + 1 only when that column is inside the level's ny
// columns.  Without branches on the values, which follow no pattern.
inline void add_columns(const uint32_t *group, const uint32_t *group_end, unsigned low,
                        unsigned high, uint32_t ny, uint32_t row, quadrant_walk *q, size_t *n,
                        size_t *groups)
{
    uint32_t *columns = q->columns.data();
    size_t k = *n;
    for (const uint32_t *e = group; e != group_end; e++) {
        const uint32_t col = *e >> 4;
        columns[k] = 2 * col + 1;
        k += (*e & low) != 0 && 2 * col + 1 < ny;
        columns[k] = 2 * col;
        k += (*e & high) != 0;
    }
    if (k > *n) {
        q->column_rows[*groups] = row;
        q->column_ends[*groups] = (uint32_t)k;
        ++*groups;
    }
    *n = k;
}

// Reads the level below q->level, of nx x ny: the parents of a row of the
// level above give two rows here, the lower (odd) one read first, each
// from its last column back, which is the order of the entries.  The
// level's nonzero values go to q->next, or, at the last level, to the
// cells' marks (cell_cols cells to a row).
void read_level(bit_reader *r, uint32_t nx, uint32_t ny, bool cells, quadrant_walk *q,
                uint64_t cell_cols)
{
    const quadtree_level &above = q->level;
    // At most four values for each above, and one more written but not
    // kept; two rows for each row.
    const size_t most = 4 * above.count + 2;
    if (q->columns.size() < most) {
        q->columns.resize(most);
        q->values.resize(most);
    }
    if (q->column_rows.size() < 2 * above.groups) {
        q->column_rows.resize(2 * above.groups);
        q->column_ends.resize(2 * above.groups);
    }
    size_t n = 0, groups = 0;
    for (size_t g = 0, begin = 0; g < above.groups; g++) {
        const uint32_t *group = above.entries.data() + begin;
        const uint32_t *group_end = above.entries.data() + above.ends[g];
        const uint32_t row = above.rows[g];
        if (2 * row + 1 < nx)
            add_columns(group, group_end, 1, 2, ny, 2 * row + 1, q, &n, &groups);
        add_columns(group, group_end, 4, 8, ny, 2 * row, q, &n, &groups);
        begin = above.ends[g];
    }
    const uint32_t *columns = q->columns.data();
    if (cells) {
        // Each value marks its cell, the row of the cell found by walking
        // the groups along.
        uint64_t *set = q->set.data();
        size_t g = 0;
        uint64_t first_cell = groups > 0 ? q->column_rows[0] * cell_cols : 0;
        read_values(r, n, [&](size_t i, unsigned value) {
            while (i >= q->column_ends[g])
                first_cell = q->column_rows[++g] * cell_cols;
            const uint64_t cell = first_cell + columns[i];
            set[cell >> 4] |= (uint64_t)value << (60 - 4 * (cell & 15));
        });
        return;
    }
    unsigned char *values = q->values.data();
    read_values(r, n, [values](size_t i, unsigned value) { values[i] = (unsigned char)value; });
    quadtree_level *next = &q->next;
    if (next->entries.size() < n + 1)
        next->entries.resize(n + 1);
    if (next->rows.size() < groups) {
        next->rows.resize(groups);
        next->ends.resize(groups);
    }
    next->count = 0;
    next->groups = 0;
    uint32_t *out = next->entries.data();
    size_t begin = 0;
    for (size_t g = 0; g < groups; g++) {
        const size_t start = next->count;
        size_t k = start;
        for (size_t i = begin; i < q->column_ends[g]; i++) {
            out[k] = columns[i] << 4 | values[i];
            k += values[i] != 0;
        }
        if (k > start) {
            next->rows[next->groups] = q->column_rows[g];
            next->ends[next->groups] = (uint32_t)k;
            next->groups++;
        }
        next->count = k;
        begin = q->column_ends[g];
    }
}

// Walks a quadtree-coded plane of a quadrant of rows x cols pixels (both
// at least 1), marking the values of its last level in q->set.  False when
// it reads past end bits.
bool walk_quadtree(bit_reader *r, uint64_t end, int rows, int cols, quadrant_walk *q)
{
    const int levels = ceil_log2(std::max(rows, cols));
    const int last = levels > 1 ? levels - 1 : 0;
    const uint64_t cell_cols = ((uint64_t)cols + 1) / 2;
    const unsigned top = take_huffman(r);
    if (last == 0) {
        mark_cell(q->set, 0, top);
        return r->at <= end;
    }
    if (top == 0)
        return r->at <= end;
    quadtree_level &level = q->level;
    if (level.entries.empty()) {
        level.entries.resize(1);
        level.rows.resize(1);
        level.ends.resize(1);
    }
    level.entries[0] = top;
    level.rows[0] = 0;
    level.ends[0] = 1;
    level.count = level.groups = 1;
    for (int k = 1; k <= last && level.count > 0; k++) {
        const uint32_t nx = level_size(rows, levels, k);
        const uint32_t ny = level_size(cols, levels, k);
        read_level(r, nx, ny, k == last, q, cell_cols);
        if (k < last)
            std::swap(q->level, q->next);
        if (r->at > end)
            return false;
    }
    return true;
}

// ORs the next bits bits of the stream (a directly written plane) into the
// cells' marks, and takes them.  The caller has made sure they are there.
void take_plane(bit_reader *r, uint64_t bits, std::vector<uint64_t> &set)
{
    const unsigned char *c = r->c + (r->at >> 3);
    const unsigned shift = (unsigned)(r->at & 7);
    const size_t words = (size_t)(bits / 64);
    // Whole words while 9 bytes are there to be read, then the rest.
    size_t w = 0;
    const size_t after = r->size - (size_t)(r->at >> 3);
    for (; w < words && 8 * w + 9 <= after; w++) {
        uint64_t v;
        memcpy(&v, c + 8 * w, 8);
        v = __builtin_bswap64(v);
        set[w] |= shift == 0 ? v : v << shift | (uint64_t)c[8 * w + 8] >> (8 - shift);
    }
    for (; w < words; w++)
        set[w] |= peek64(r->c, r->size, r->at + 64 * w);
    const uint64_t rest = bits - 64 * w;
    if (rest > 0)
        set[w] |= peek64(r->c, r->size, r->at + 64 * w) & ~(~(uint64_t)0 >> rest);
    r->at += bits;
    r->left = 0;
}

inline int count_bits(uint64_t w)
{
    w = w - (w >> 1 & 0x5555555555555555ull);
    w = (w & 0x3333333333333333ull) + (w >> 2 & 0x3333333333333333ull);
    w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (int)(w * 0x0101010101010101ull >> 56);
}

// How many pixels of a quadrant of rows x cols the marked bits of its
// cells set.  A cell of the last column, when cols is odd, has no pixels
// for its bits 2 and 0 (its right half); one of the last row, when rows is
// odd, none for its bits 1 and 0 (its lower half).
long long count_set_pixels(const std::vector<uint64_t> &set, int rows, int cols)
{
    const uint64_t cell_rows = ((uint64_t)rows + 1) / 2;
    const uint64_t cell_cols = ((uint64_t)cols + 1) / 2;
    long long n = 0;
    for (uint64_t w : set)
        n += count_bits(w);
    if (cols % 2 == 1) {
        for (uint64_t row = 0; row < cell_rows; row++)
            n -= count_bits(cell_bits(set, row * cell_cols + cell_cols - 1) & 5);
    }
    if (rows % 2 == 1) {
        for (uint64_t col = 0; col < cell_cols; col++)
            n -= count_bits(cell_bits(set, (cell_rows - 1) * cell_cols + col) & 3);
    }
    if (cols % 2 == 1 && rows % 2 == 1)
        n += cell_bits(set, cell_rows * cell_cols - 1) & 1;
    return n;
}

// Walks the planes of a quadrant of rows x cols pixels: how many of its
// pixels they set (each takes a sign bit), or -1 when the decoder would
// read past end bits or cannot go on safely.
long long walk_quadrant(bit_reader *r, uint64_t end, int rows, int cols, int planes,
                        quadrant_walk *q)
{
    if (planes == 0)
        return 0;
    if (rows == 0 || cols == 0) {
        // A quadrant of no pixels (of a tile one pixel high or wide): a
        // directly written plane has no nybbles, but a quadtree-coded one
        // makes the decoder write its values into a scratch buffer of no
        // bytes, and on past it as the levels grow.
        for (int p = 0; p < planes; p++) {
            if (take_nybble(r) != 0)
                return -1;
        }
        return r->at <= end ? 0 : -1;
    }
    const uint64_t cells = (((uint64_t)rows + 1) / 2) * (((uint64_t)cols + 1) / 2);
    q->set.assign((size_t)((cells * 4 + 63) / 64), 0);
    for (int p = 0; p < planes; p++) {
        const unsigned format = take_nybble(r);
        if (format == 0) {
            if (r->at + 4 * cells > end)
                return -1;
            take_plane(r, 4 * cells, q->set);
        } else if (format == 15) {
            if (!walk_quadtree(r, end, rows, cols, q))
                return -1;
        } else {
            return -1; // the decoder stops: a bad format code
        }
        if (r->at > end)
            return -1;
    }
    return count_set_pixels(q->set, rows, cols);
}

inline int32_t read_be32(const unsigned char *c)
{
    return (int32_t)((uint32_t)c[0] << 24 | (uint32_t)c[1] << 16 | (uint32_t)c[2] << 8 | c[3]);
}

// --- PLIO ------------------------------------------------------------------
//
// A line list: a header, then instructions of a word each (the top 4 bits
// of the 16 an opcode, the low 12 its data).  The header's third word, when
// positive, is the list's length, the instructions starting at the fourth
// word; otherwise the fourth and fifth words give the length (low 15 bits,
// then the rest) and the second word the number of header words.  Lengths
// and positions count words from 1.  The decoder reads the instructions in
// order up to the length, and stops early once its output is full; a "set
// value" instruction (opcode 1) also reads the word after it, which is then
// skipped.  Whatever the list, it writes within its output and, unless the
// length is 0 or negative (it then returns at once), fills the rest of the
// output with zeros.

// Runs the decoder's walk over words first to length of the list:
// whether it reads within its count words.  x is the next output pixel.
bool plio_walk_fits(const short *list, long long count, long long first, long long length,
                    long long pixels)
{
    long long x = 1;
    for (long long at = first; at <= length; at++) {
        if (at > count)
            return false;
        const int word = list[at - 1];
        const int opcode = word / 4096; // rounded toward zero, as in the decoder
        const int data = word & 4095;
        switch (opcode) {
        case 0: // a run of zeros
        case 4: // a run of the value
        case 5: // a run of zeros ending on the value
            x += data;
            break;
        case 1: // set the value from the data and the next word
            if (at + 1 > count)
                return false;
            at++; // the next word is data, not an instruction
            continue;
        case 6: // add to the value and write one pixel
        case 7: // subtract from the value and write one pixel
            x++;
            break;
        default: // opcodes 2 and 3 change the value; others do nothing
            break;
        }
        if (x > pixels)
            return true;
    }
    return true;
}

} // namespace

int hcompress_code_fits(const unsigned char *c, size_t size, long long pixels, int wide)
{
    if (size < HEADER_BYTES || c[0] != 0xDD || c[1] != 0x99)
        return 0;
    const int32_t rows = read_be32(c + 2);
    const int32_t cols = read_be32(c + 6);
    if (rows < 1 || cols < 1 || rows > MAX_SIDE || cols > MAX_SIDE || pixels > INT_MAX ||
        (long long)rows * cols != pixels)
        return 0;
    const int max_planes = wide ? 63 : 31; // what the decoder's integers hold
    const int planes[3] = {c[22], c[23], c[24]};
    for (int p : planes) {
        if (p > max_planes)
            return 0;
    }
    bit_reader r = {c + HEADER_BYTES, size - HEADER_BYTES, 0, 0, 0};
    const uint64_t end = (uint64_t)(size - HEADER_BYTES) * 8;
    const int rows2 = (rows + 1) / 2, cols2 = (cols + 1) / 2;
    const int quadrants[4][3] = {{rows2, cols2, planes[0]},
                                 {rows2, cols / 2, planes[1]},
                                 {rows / 2, cols2, planes[1]},
                                 {rows / 2, cols / 2, planes[2]}};
    quadrant_walk q;
    long long set_pixels = 0;
    for (const auto &quadrant : quadrants) {
        const long long n = walk_quadrant(&r, end, quadrant[0], quadrant[1], quadrant[2], &q);
        if (n < 0)
            return 0;
        set_pixels += n;
    }
    if (take_nybble(&r) != 0 || r.at > end)
        return 0; // the decoder stops on a nonzero end marker
    const uint64_t stream_bytes = (r.at + 7) / 8 + ((uint64_t)set_pixels + 7) / 8;
    return stream_bytes <= size - HEADER_BYTES;
}

// The decoder's header: the list's length and its first instruction.
static void plio_header(const short *list, long long *length, long long *first)
{
    if (list[2] > 0) {
        *length = list[2];
        *first = 4;
    } else {
        *length = (long long)list[4] * 32768 + list[3];
        *first = (long long)list[1] + 1;
    }
}

int plio_head_fits(const short *head, short last, long long count, long long pixels)
{
    // The decoder counts pixels with ints, and a run may carry them 4095
    // past the last.
    if (pixels < 1 || pixels > INT_MAX - 4096 || count < 3)
        return 0;
    if (head[2] <= 0 && count < 5)
        return 0;
    long long length, first;
    plio_header(head, &length, &first);
    if (length <= 0)
        return 0; // the decoder returns without writing a pixel
    if (first > length)
        return 1; // no instruction: every pixel becomes 0
    if (first < 1)
        return 0; // it would read before the list
    // Reading no further than the word after the last instruction, it
    // stays within a list longer than its length.
    if (length < count)
        return 1;
    // Within a list of just its length, only a "set value" instruction in
    // the last word reads past it.
    if (length == count && last / 4096 != 1)
        return 1;
    return -1;
}

int plio_code_fits(const short *list, long long count, long long pixels)
{
    const int head = plio_head_fits(list, count > 0 ? list[count - 1] : 0, count, pixels);
    if (head >= 0)
        return head;
    long long length, first;
    plio_header(list, &length, &first);
    // Within a list of just its length, only a "set value" instruction in
    // the last word reads past it.  The last word is an instruction (not
    // the word after one) when the run of opcode-1 words just before it
    // (back to the first instruction) is even.
    if (length == count) {
        if (list[length - 1] / 4096 != 1)
            return 1;
        long long run = 0;
        while (length - 1 - run >= first && list[length - 2 - run] / 4096 == 1)
            run++;
        if (run % 2 == 1)
            return 1;
    }
    // The decoder may still stop before the end, once its output is full.
    return plio_walk_fits(list, count, first, length, pixels);
}

// The 64 bits of a Rice code from bit at on (counted from the first bit of
// c), the first of them in the top bit; bits past the code's size bytes
// read as zeros.
static inline uint64_t peek_bits(const unsigned char *c, size_t size, uint64_t at)
{
    const size_t byte = (size_t)(at >> 3);
    uint64_t w = 0;
    if (byte + 8 <= size) {
        memcpy(&w, c + byte, 8);
        w = __builtin_bswap64(w);
    } else {
        for (size_t i = 0; i < 8; i++)
            w = w << 8 | (byte + i < size ? c[byte + i] : 0);
    }
    return w << (at & 7);
}

// Whether cfitsio's Rice decoder stays within the size bytes of a tile's
// code while it decodes pixels samples.  (The decoder checks only after
// each block whether it has run past the end, and reads a run of zero
// bytes with no check at all.)  The decoder reads a byte only when it needs
// a bit of it: after the first pixel, kept as it is, it has read the bytes
// that hold the bits it has taken, and at least one.  So the code fits
// when its bits, taken as the decoder takes them, end within the tile:
// per block, fsbits bits of fs + 1; then no bits (fs < 0), bbits bits per
// pixel (fs = fsmax), or per pixel a run of zeros, a one and fs bits.  The
// walk takes them without decoding, a word at a time.
int rice_code_fits(const unsigned char *c, size_t size, long long pixels, int block,
                   int bytepix)
{
    const int fsbits = bytepix == 1 ? 3 : bytepix == 2 ? 4 : 5;
    const int fsmax = bytepix == 1 ? 6 : bytepix == 2 ? 14 : 25;
    const uint64_t bbits = (uint64_t)1 << fsbits;
    const size_t raw = bytepix == 1 ? 1 : bytepix == 2 ? 2 : 4;
    if (size < raw + 1)
        return 0;
    c += raw;
    size -= raw;
    const uint64_t end_bit = (uint64_t)size * 8;
    uint64_t at = 0;
    for (long long i = 0; i < pixels;) {
        const int fs = (int)(peek_bits(c, size, at) >> (64 - fsbits)) - 1;
        at += (uint64_t)fsbits;
        const long long n = std::min((long long)block, pixels - i);
        i += n;
        if (fs == fsmax) {
            at += (uint64_t)n * bbits;
        } else if (fs >= 0) {
            // Bits are taken from a word of the next 57 to 64, reloaded
            // only when a pixel's code runs past it.
            uint64_t w = peek_bits(c, size, at);
            int valid = 64 - (int)(at & 7);
            for (long long k = 0; k < n;) {
                if (w != 0) {
                    const int zeros = __builtin_clzll(w);
                    const int used = zeros + 1 + fs;
                    if (used <= valid) {
                        at += (uint64_t)used;
                        valid -= used;
                        w = used < 64 ? w << used : 0;
                        k++;
                        continue;
                    }
                    at += (uint64_t)zeros;
                } else {
                    at += (uint64_t)valid;
                    if (at > end_bit)
                        return 0;
                }
                w = peek_bits(c, size, at);
                valid = 64 - (int)(at & 7);
            }
        }
        if (at > end_bit)
            return 0;
    }
    return 1;
}
