// Reading tile-compressed images, a band of tiles at a time.
#include "fits_tiled.h"

#include "tile_hcompress.h"
#include "tile_plio.h"
#include "tile_rice.h"
#include "imagelib.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <unistd.h>
#include <zlib.h>

static const char PREFIX[] = "error reading compressed image: ";

// The null pixel funpack writes in a floating-point image: a NaN with
// every bit set.
static const uint32_t FLOAT_NULL_BITS = 0xFFFFFFFFu;
static const uint64_t DOUBLE_NULL_BITS = 0xFFFFFFFFFFFFFFFFull;

// The dither's pseudo-random numbers: the convention's fixed sequence
// (Park and Miller's "minimal standard" generator from seed 1, each value
// divided by the modulus and kept as a float), so that every reader
// restores the same values.
static const int RANDOM_COUNT = 10000;

struct dither_numbers {
    float value[RANDOM_COUNT];
};

static dither_numbers make_dither_numbers()
{
    dither_numbers d;
    const double a = 16807.0, m = 2147483647.0;
    double seed = 1;
    for (int i = 0; i < RANDOM_COUNT; i++) {
        const double product = a * seed;
        seed = product - m * std::floor(product / m);
        d.value[i] = (float)(seed / m);
    }
    return d;
}

// Made once, on first use, by whichever thread comes first.
static const float *dither_values()
{
    static const dither_numbers numbers = make_dither_numbers();
    return numbers.value;
}

[[noreturn]] static void damaged(long long tile, const char *what)
{
    pm_error("%stile %lld is damaged: %s", PREFIX, tile, what);
}

// Grows a buffer to hold at least size bytes; its old contents are lost.
static void *room(void *buffer_pointer, size_t *capacity, size_t size)
{
    void **buffer = (void **)buffer_pointer;
    if (size > *capacity || *buffer == nullptr) {
        free(*buffer);
        *buffer = malloc(size > 0 ? size : 1);
        if (*buffer == nullptr) {
            *capacity = 0;
            pm_error("out of memory: cannot allocate a tile of %zu bytes", size);
        }
        *capacity = size;
    }
    return *buffer;
}

// n bytes of the table's data from byte at: where they lie in memory, or
// read from the file into scratch.  nullptr when the data holds fewer.
static const unsigned char *data_bytes(const tile_data *d, int64_t at, int64_t n,
                                       unsigned char *scratch)
{
    if (at < 0 || n < 0 || at > d->size || n > d->size - at)
        return nullptr;
    if (d->memory != nullptr)
        return d->memory + at;
    unsigned char *to = scratch;
    uint64_t offset = (uint64_t)(d->at + at);
    while (n > 0) {
        const size_t want = n < ((int64_t)1 << 30) ? (size_t)n : (size_t)1 << 30;
        const ssize_t got = pread(d->fd, to, want, (off_t)offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return nullptr;
        to += got;
        n -= got;
        offset += (uint64_t)got;
    }
    return scratch;
}

static uint64_t big_endian(const unsigned char *b, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | b[i];
    return v;
}

// A number kept in a row of the table (ZSCALE, ZZERO, ZBLANK).
static double field_real(const tile_field *f, const unsigned char *row)
{
    const unsigned char *b = row + f->offset;
    const uint64_t bits = big_endian(b, f->element_bytes);
    switch (f->type) {
    case 'E': {
        const uint32_t b32 = (uint32_t)bits;
        float v;
        memcpy(&v, &b32, sizeof v);
        return v;
    }
    case 'D': {
        double v;
        memcpy(&v, &bits, sizeof v);
        return v;
    }
    case 'B':
        return (double)bits;
    case 'I':
        return (double)(int16_t)(uint16_t)bits;
    case 'J':
        return (double)(int32_t)(uint32_t)bits;
    default:
        return (double)(int64_t)bits;
    }
}

static int64_t field_integer(const tile_field *f, const unsigned char *row)
{
    const uint64_t bits = big_endian(row + f->offset, f->element_bytes);
    switch (f->type) {
    case 'B':
        return (int64_t)bits;
    case 'I':
        return (int16_t)(uint16_t)bits;
    case 'J':
        return (int32_t)(uint32_t)bits;
    default:
        return (int64_t)bits;
    }
}

// A tile's array in column f of its row: its count of elements and its
// offset in the heap, judged before anything is read by them.  The bytes
// must lie within the heap as the file holds it, and be no more than any
// coding of the tile's pixels takes (16 bytes a pixel is far above every
// compression's worst).
struct tile_array {
    int64_t count;
    int64_t bytes;
    int64_t offset;
};

static tile_array array_of(const tiled_image *t, const tile_field *f, const unsigned char *row,
                           long long tile, long long pixels)
{
    const int wide = f->array == 'Q';
    const uint64_t count = big_endian(row + f->offset, wide ? 8 : 4);
    const uint64_t offset = big_endian(row + f->offset + (wide ? 8 : 4), wide ? 8 : 4);
    tile_array a = {0, 0, 0};
    if (count > (uint64_t)INT64_MAX || offset > (uint64_t)INT64_MAX ||
        __builtin_mul_overflow((int64_t)count, (int64_t)f->element_bytes, &a.bytes))
        damaged(tile, "its descriptor is negative or too large");
    a.count = (int64_t)count;
    a.offset = (int64_t)offset;
    if (a.bytes > 16 * (int64_t)pixels + 4096)
        damaged(tile, "its descriptor claims more bytes than its pixels could take");
    const tile_table *tt = &t->table;
    // The heap as the data holds it: a file cut short holds less.
    int64_t heap = tt->heap_size;
    if (t->data.size - tt->heap_at < heap)
        heap = t->data.size > tt->heap_at ? t->data.size - tt->heap_at : 0;
    if (a.bytes > heap || a.offset > heap - a.bytes)
        damaged(tile, "its descriptor points outside the heap");
    return a;
}

// The bytes of a tile's array.
static const unsigned char *array_bytes(tiled_image *t, const tile_array *a, long long tile)
{
    unsigned char *scratch =
        t->data.memory != nullptr ? nullptr
                                  : (unsigned char *)room(&t->code, &t->code_capacity,
                                                          (size_t)a->bytes);
    const unsigned char *b = data_bytes(&t->data, t->table.heap_at + a->offset, a->bytes, scratch);
    if (b == nullptr)
        damaged(tile, "its bytes cannot be read");
    return b;
}

// Inflates a GZIP code as the encoder wrote it: one gzip member (or a zlib
// stream), to its end (its check value checked by zlib), any bytes after
// it left alone, into out, which holds capacity bytes.  Returns the size,
// or -1 for a code that is damaged, cut short or inflates to more.
static int64_t inflate_code(const unsigned char *code, size_t size, unsigned char *out,
                            size_t capacity)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    // 32 more than the window bits: a gzip or a zlib header, whichever it has.
    if (inflateInit2(&z, 15 + 32) != Z_OK)
        pm_error("out of memory");
    int64_t total = -1;
    size_t in_left = size, out_left = capacity;
    z.next_in = const_cast<unsigned char *>(code);
    z.next_out = out;
    for (;;) {
        const uInt in_now = (uInt)std::min(in_left, (size_t)UINT32_MAX);
        const uInt out_now = (uInt)std::min(out_left, (size_t)UINT32_MAX);
        z.avail_in = in_now;
        z.avail_out = out_now;
        const int r = inflate(&z, Z_NO_FLUSH);
        in_left -= in_now - z.avail_in;
        out_left -= out_now - z.avail_out;
        if (r == Z_STREAM_END) {
            total = (int64_t)(capacity - out_left);
            break;
        }
        // No progress can be made: the code is damaged, ends before its
        // stream does, or holds more than capacity.
        if (r != Z_OK)
            break;
    }
    inflateEnd(&z);
    return total;
}

// The GZIP_2 shuffle undone: all the first bytes of the samples, then all
// the second bytes, and so on, back into samples of width bytes.
static void unshuffle(const unsigned char *in, unsigned char *out, size_t count, int width)
{
    if (width == 2) {
        const unsigned char *high = in, *low = in + count;
        for (size_t i = 0; i < count; i++) {
            out[2 * i] = high[i];
            out[2 * i + 1] = low[i];
        }
        return;
    }
    for (size_t i = 0; i < count; i++)
        for (int b = 0; b < width; b++)
            out[i * (size_t)width + (size_t)b] = in[(size_t)b * count + i];
}

// Where one tile goes in the band: its first sample, the band's row
// length in bytes, and the tile's own shape.
struct tile_place {
    unsigned char *at;
    size_t row_bytes;  // of the band
    long long cols;    // of the tile
    long long rows;    // of the tile, all its planes' rows one after another
    long long number;  // the tile's number, from 1
};

static inline void put_be32(unsigned char *b, uint32_t v)
{
    b[0] = (unsigned char)(v >> 24);
    b[1] = (unsigned char)(v >> 16);
    b[2] = (unsigned char)(v >> 8);
    b[3] = (unsigned char)v;
}

static inline void put_be64(unsigned char *b, uint64_t v)
{
    put_be32(b, (uint32_t)(v >> 32));
    put_be32(b + 4, (uint32_t)v);
}

// The integers of an integer image's tile into the band as its samples,
// each held to what the image's samples can be.  A row's least and
// greatest values are kept as it goes (0 is in every range) and tested
// once at its end, so the loops have no branch but their own.  Lossy
// HCOMPRESS tiles of a 16-bit image may stray past 16 bits at the range's
// ends: funpack clips those values to it, and so they are clipped here too.
static void put_integers(const tiled_image *t, const int32_t *v, const tile_place *p)
{
    const int bitpix = t->bitpix;
    const int clip = bitpix == 16 && t->table.algorithm == TILE_HCOMPRESS;
    const int32_t low = bitpix == 8 ? 0 : bitpix == 16 ? INT16_MIN : INT32_MIN;
    const int32_t high = bitpix == 8 ? 255 : bitpix == 16 ? INT16_MAX : INT32_MAX;
    const long long cols = p->cols, rows = p->rows;
    const size_t row_bytes = p->row_bytes;
    for (long long r = 0; r < rows; r++) {
        unsigned char *const out = p->at + (size_t)r * row_bytes;
        const int32_t *const in = v + r * cols;
        int32_t least = 0, most = 0;
        switch (bitpix) {
        case 8:
            for (long long c = 0; c < cols; c++) {
                const int32_t i = in[c];
                least = std::min(least, i);
                most = std::max(most, i);
                out[c] = (unsigned char)i;
            }
            break;
        case 16:
            if (clip) {
                for (long long c = 0; c < cols; c++) {
                    const int32_t i = std::min(std::max(in[c], low), high);
                    out[2 * c] = (unsigned char)(i >> 8);
                    out[2 * c + 1] = (unsigned char)i;
                }
                break;
            }
            for (long long c = 0; c < cols; c++) {
                const int32_t i = in[c];
                least = std::min(least, i);
                most = std::max(most, i);
                out[2 * c] = (unsigned char)(i >> 8);
                out[2 * c + 1] = (unsigned char)i;
            }
            break;
        default:
            for (long long c = 0; c < cols; c++)
                put_be32(out + 4 * c, (uint32_t)in[c]);
            break;
        }
        if (least < low || most > high)
            damaged(p->number, bitpix == 8 ? "its values do not fit in 8 bits"
                                           : "its values do not fit in 16 bits");
    }
}

// A quantized tile's integers restored to floats into the band: scale and
// zero, the dither of the tile's number, the null and zero markers.
static void put_unquantized(const tiled_image *t, const int32_t *v, const tile_place *p,
                            double scale, double zero, int has_blank, int64_t blank)
{
    const tile_table *tt = &t->table;
    const float *random = dither_values();
    const int dithered = tt->dither != TILE_NO_DITHER;
    if (dithered && (tt->dither0 < 1 || tt->dither0 > RANDOM_COUNT))
        impossible_keyword("ZDITHER0", tt->dither0);
    // The tile's place in the sequence: its number and ZDITHER0, each from 1.
    int seed = (int)((p->number + tt->dither0 - 2) % RANDOM_COUNT);
    int next = (int)(random[seed] * 500);
    const int is_double = t->bitpix == -64;
    for (long long r = 0; r < p->rows; r++) {
        unsigned char *out = p->at + (size_t)r * p->row_bytes;
        const int32_t *in = v + r * p->cols;
        for (long long c = 0; c < p->cols; c++) {
            const int32_t i = in[c];
            double value;
            int null = 0;
            if (has_blank && i == blank)
                null = 1;
            else if (tt->dither == TILE_DITHER_2 && i == TILE_ZERO_VALUE)
                value = 0.0;
            else if (dithered)
                value = ((double)i - random[next] + 0.5) * scale + zero;
            else
                value = (double)i * scale + zero;
            if (dithered && ++next == RANDOM_COUNT) {
                if (++seed == RANDOM_COUNT)
                    seed = 0;
                next = (int)(random[seed] * 500);
            }
            if (is_double) {
                uint64_t bits = DOUBLE_NULL_BITS;
                if (!null)
                    memcpy(&bits, &value, sizeof bits);
                put_be64(out + 8 * c, bits);
            } else {
                uint32_t bits = FLOAT_NULL_BITS;
                if (!null) {
                    const float f = (float)value;
                    memcpy(&bits, &f, sizeof bits);
                }
                put_be32(out + 4 * c, bits);
            }
        }
    }
}

// A float kept as it was, as funpack reads it: a NaN or an infinity (every
// exponent bit set) becomes the null, and a zero or a value too small for
// its exponent (no exponent bit set) becomes 0.
static uint32_t kept_float(uint32_t bits)
{
    const uint32_t exponent = bits & 0x7F800000u;
    return exponent == 0x7F800000u ? FLOAT_NULL_BITS : exponent == 0 ? 0 : bits;
}

static uint64_t kept_double(uint64_t bits)
{
    const uint64_t exponent = bits & 0x7FF0000000000000ull;
    return exponent == 0x7FF0000000000000ull ? DOUBLE_NULL_BITS : exponent == 0 ? 0 : bits;
}

// count big-endian integers of width bytes (1: unsigned, 2 or 4: signed)
// from bytes, into the tile's integers.
static const int32_t *integers_of(tiled_image *t, const unsigned char *bytes, int width,
                                  long long count)
{
    int32_t *v = (int32_t *)room(&t->values, &t->values_capacity, (size_t)count * sizeof(int32_t));
    for (long long i = 0; i < count; i++) {
        const uint64_t bits = big_endian(bytes + i * width, width);
        v[i] = width == 1 ? (int32_t)bits
               : width == 2 ? (int16_t)(uint16_t)bits
                            : (int32_t)(uint32_t)bits;
    }
    return v;
}

// Samples kept as they were, width bytes each, big-endian, of element type
// type ('B', 'I', 'J', 'E' or 'D'), into the band as the image's samples.
// Returns 0 when they cannot be the image's.
static int put_kept(tiled_image *t, const unsigned char *in, char type, const tile_place *p)
{
    const long long pixels = p->cols * p->rows;
    if (t->bitpix > 0) {
        if (type == 'E' || type == 'D')
            return 0;
        put_integers(t, integers_of(t, in, type == 'B' ? 1 : type == 'I' ? 2 : 4, pixels), p);
        return 1;
    }
    const int width = type == 'B' ? 1 : type == 'I' ? 2 : type == 'J' || type == 'E' ? 4 : 8;
    for (long long r = 0; r < p->rows; r++) {
        unsigned char *out = p->at + (size_t)r * p->row_bytes;
        const unsigned char *from = in + (size_t)(r * p->cols * width);
        for (long long c = 0; c < p->cols; c++, from += width) {
            const uint64_t bits = big_endian(from, width);
            double value;
            if (type == 'E') {
                const uint32_t b = kept_float((uint32_t)bits);
                if (t->bitpix == -32) {
                    put_be32(out + 4 * c, b);
                    continue;
                }
                float f;
                memcpy(&f, &b, sizeof f);
                value = f;
                if (b == FLOAT_NULL_BITS) {
                    put_be64(out + 8 * c, DOUBLE_NULL_BITS);
                    continue;
                }
            } else if (type == 'D') {
                const uint64_t b = kept_double(bits);
                if (t->bitpix == -64) {
                    put_be64(out + 8 * c, b);
                    continue;
                }
                if (b == DOUBLE_NULL_BITS) {
                    put_be32(out + 4 * c, FLOAT_NULL_BITS);
                    continue;
                }
                memcpy(&value, &b, sizeof value);
            } else {
                value = type == 'B'   ? (double)bits
                        : type == 'I' ? (double)(int16_t)(uint16_t)bits
                                      : (double)(int32_t)(uint32_t)bits;
            }
            if (t->bitpix == -64) {
                uint64_t b;
                memcpy(&b, &value, sizeof b);
                put_be64(out + 8 * c, b);
            } else {
                const float f = (float)value;
                uint32_t b;
                memcpy(&b, &f, sizeof b);
                put_be32(out + 4 * c, b);
            }
        }
    }
    return 1;
}

// The integers a tile's code decodes to, put into the band: an integer
// image's samples, or a quantized image's, restored.
static void put_decoded(tiled_image *t, const int32_t *v, const tile_place *p,
                        const unsigned char *row)
{
    const tile_table *tt = &t->table;
    if (t->bitpix > 0) {
        put_integers(t, v, p);
        return;
    }
    const double scale =
        tt->zscale_column.number != 0 ? field_real(&tt->zscale_column, row) : tt->zscale;
    const double zero =
        tt->zzero_column.number != 0 ? field_real(&tt->zzero_column, row) : tt->zzero;
    const int64_t blank =
        tt->zblank_column.number != 0 ? field_integer(&tt->zblank_column, row) : tt->zblank;
    put_unquantized(t, v, p, scale, zero, tt->has_zblank, blank);
}

// A tile kept in one of the fallback columns, its code being empty.
static void decode_fallback(tiled_image *t, const unsigned char *row, const tile_place *p)
{
    const tile_table *tt = &t->table;
    const long long pixels = p->cols * p->rows;
    if (tt->uncompressed.number != 0) {
        const tile_array a = array_of(t, &tt->uncompressed, row, p->number, pixels);
        if (a.count != pixels)
            damaged(p->number, "it does not hold its pixels");
        if (!put_kept(t, array_bytes(t, &a, p->number), tt->uncompressed.type, p))
            damaged(p->number, "its samples are not integers");
        return;
    }
    if (tt->gzipped.number != 0) {
        const tile_array a = array_of(t, &tt->gzipped, row, p->number, pixels);
        if (a.count == 0)
            damaged(p->number, "it holds no code");
        const unsigned char *code = array_bytes(t, &a, p->number);
        // Floats gzipped as they were: 4 or 8 bytes a pixel.
        const size_t most = (size_t)pixels * 8;
        unsigned char *out = (unsigned char *)room(&t->inflated, &t->inflated_capacity, most);
        const int64_t size = inflate_code(code, (size_t)a.bytes, out, most);
        if (t->bitpix > 0 || (size != 4 * pixels && size != 8 * pixels))
            damaged(p->number, "its GZIP code does not inflate to its pixels");
        put_kept(t, out, size == 4 * pixels ? 'E' : 'D', p);
        return;
    }
    damaged(p->number, "it holds no code");
}

// A GZIP tile: inflated, unshuffled, and put in place, its width whatever
// the inflated size says.
static void decode_gzip(tiled_image *t, const unsigned char *code, size_t size,
                        const unsigned char *row, const tile_place *p)
{
    const long long pixels = p->cols * p->rows;
    const size_t most = (size_t)pixels * 8;
    unsigned char *out = (unsigned char *)room(&t->inflated, &t->inflated_capacity, most);
    const int64_t inflated = inflate_code(code, size, out, most);
    int width = 0;
    for (int w : {1, 2, 4, 8})
        if (inflated == w * pixels)
            width = w;
    if (width == 0)
        damaged(p->number, "its GZIP code does not inflate to its pixels");
    const unsigned char *samples = out;
    if (t->table.algorithm == TILE_GZIP_2 && width > 1) {
        unsigned char *back = (unsigned char *)room(&t->code, &t->code_capacity, (size_t)inflated);
        // The code may lie in the same buffer when read from a file: it is
        // no longer needed.
        unshuffle(out, back, (size_t)pixels, width);
        samples = back;
    }
    if (t->bitpix < 0 && !t->table.quantized) {
        if (width != 4 && width != 8)
            damaged(p->number, "its GZIP code does not inflate to its pixels");
        put_kept(t, samples, width == 4 ? 'E' : 'D', p);
        return;
    }
    if (width == t->sample_bytes && t->bitpix > 0) {
        for (long long r = 0; r < p->rows; r++)
            memcpy(p->at + (size_t)r * p->row_bytes, samples + (size_t)(r * p->cols * width),
                   (size_t)(p->cols * width));
        return;
    }
    if (width == 8)
        damaged(p->number, "its GZIP code inflates to 64-bit integers");
    put_decoded(t, integers_of(t, samples, width, pixels), p, row);
}

// One tile, from its row of the table into its place in the band.
static void decode_tile(tiled_image *t, const unsigned char *row, const tile_place *p)
{
    const tile_table *tt = &t->table;
    const long long pixels = p->cols * p->rows;
    const tile_array a = array_of(t, &tt->compressed, row, p->number, pixels);
    if (a.count == 0) {
        decode_fallback(t, row, p);
        return;
    }
    const unsigned char *code = array_bytes(t, &a, p->number);
    switch (tt->algorithm) {
    case TILE_RICE: {
        int32_t *v =
            (int32_t *)room(&t->values, &t->values_capacity, (size_t)pixels * sizeof(int32_t));
        if (!rice_decode(code, (size_t)a.bytes, pixels, tt->rice_block, tt->rice_bytepix, v))
            damaged(p->number, "its Rice code runs past its end");
        put_decoded(t, v, p, row);
        return;
    }
    case TILE_PLIO: {
        int32_t *v =
            (int32_t *)room(&t->values, &t->values_capacity, (size_t)pixels * sizeof(int32_t));
        if (!plio_decode(code, a.count, pixels, v)) {
            char what[96];
            snprintf(what, sizeof what, "its PLIO list does not hold the tile's %lld pixels",
                     pixels);
            damaged(p->number, what);
        }
        if (tt->plio_offset)
            for (long long i = 0; i < pixels; i++)
                v[i] = (int32_t)((uint32_t)v[i] - 32768u);
        put_decoded(t, v, p, row);
        return;
    }
    case TILE_HCOMPRESS: {
        int64_t *wide = (int64_t *)room(&t->wide_values, &t->wide_values_capacity,
                                        (size_t)pixels * sizeof(int64_t));
        // A tile's code is of its rows and columns, whatever its planes.
        if (!hcompress_decode(code, (size_t)a.bytes, p->rows, p->cols, tt->smooth, wide)) {
            char what[96];
            snprintf(what, sizeof what, "its HCOMPRESS code does not hold the tile's %lld pixels",
                     pixels);
            damaged(p->number, what);
        }
        int32_t *v =
            (int32_t *)room(&t->values, &t->values_capacity, (size_t)pixels * sizeof(int32_t));
        // Kept to their low 32 bits, as the encoder's own decoder keeps
        // them: a lossy tile's values may stray past 32 bits at its edges.
        for (long long i = 0; i < pixels; i++)
            v[i] = (int32_t)(uint32_t)(uint64_t)wide[i];
        put_decoded(t, v, p, row);
        return;
    }
    case TILE_GZIP_1:
    case TILE_GZIP_2:
        decode_gzip(t, code, (size_t)a.bytes, row, p);
        return;
    default: // NOCOMPRESS: the samples as they stand
        if (a.bytes != pixels * t->sample_bytes)
            damaged(p->number, "it does not hold its pixels");
        put_kept(t, code, t->bitpix == -32 ? 'E' : t->bitpix == -64 ? 'D'
                          : t->bitpix == 8  ? 'B' : t->bitpix == 16 ? 'I' : 'J', p);
        return;
    }
}

// Decodes the band of tiles holding row (from 0) of plane (from 0), in the
// columns of tiles that hold columns [first_col, first_col + cols).
static void decode_band(tiled_image *t, long long plane, long long row, long long first_col,
                        long long cols)
{
    const tile_table *tt = &t->table;
    const long long tile_cols = tt->tile[0];
    const long long first_tile_col = first_col / tile_cols;
    const long long tiles = (first_col + cols - 1) / tile_cols - first_tile_col + 1;
    const long long band_col = first_tile_col * tile_cols;
    const long long band_cols = std::min(t->axes[0], (first_tile_col + tiles) * tile_cols) - band_col;
    const long long first_row = row / t->band_rows * t->band_rows;
    const long long first_plane = plane / t->band_planes * t->band_planes;
    const long long rows = std::min(t->band_rows, t->axes[1] - first_row);
    const long long planes = std::min(t->band_planes, t->axes[2] - first_plane);
    const long long first_tile =
        tt->tiles[0] * (first_row / t->band_rows + tt->tiles[1] * (first_plane / t->band_planes)) +
        first_tile_col;

    t->held_row = -1;
    // The table's rows of the band's tiles, one after another.
    const size_t row_bytes = (size_t)tt->row_bytes;
    const size_t table_bytes = row_bytes * (size_t)tiles;
    unsigned char *scratch = t->data.memory != nullptr
                                 ? nullptr
                                 : (unsigned char *)room(&t->rows, &t->rows_capacity, table_bytes);
    const unsigned char *table =
        data_bytes(&t->data, (int64_t)(first_tile * tt->row_bytes), (int64_t)table_bytes, scratch);
    if (table == nullptr)
        pm_error("%sthe table ends before the row of tile %lld", PREFIX, first_tile + 1);
    const size_t sb = (size_t)t->sample_bytes;
    for (long long x = 0; x < tiles; x++) {
        tile_place p;
        p.cols = std::min(tile_cols, t->axes[0] - (first_tile_col + x) * tile_cols);
        p.rows = rows * planes;
        p.row_bytes = (size_t)band_cols * sb;
        p.at = t->band + (size_t)(x * tile_cols) * sb;
        p.number = first_tile + x + 1;
        decode_tile(t, table + (size_t)x * row_bytes, &p);
    }
    t->held_row = first_row;
    t->held_col = band_col;
    t->held_cols = band_cols;
    t->held_rows = rows;
    t->held_plane = first_plane;
    t->held_planes = planes;
}

// The image's header values: the table's cards matched as a plain
// header's are, then what the table's own structure sets (BITPIX, NAXISn)
// replaced by the image's.
static void read_image_header(tiled_image *t, const char *cards, size_t size)
{
    fits_header *h = &t->header;
    reset_fits_header(h);
    char card[FITS_CARD_SIZE + 1];
    for (size_t at = 0; at + FITS_CARD_SIZE <= size; at += FITS_CARD_SIZE) {
        memcpy(card, cards + at, FITS_CARD_SIZE);
        card[FITS_CARD_SIZE] = '\0';
        if (match_card(card, h))
            break;
    }
    h->simple = 1;
    h->bitpix = t->bitpix;
    h->naxis = t->naxis;
    int *axes[3] = {&h->naxis1, &h->naxis2, &h->naxis3};
    for (int i = 0; i < 3; i++)
        *axes[i] = i < t->naxis ? (int)t->axes[i] : 0;
    // ZBLANK does not count: it marks nulls inside the compressed tiles,
    // and funpack writes no BLANK for it, so the uncompressed image has no
    // undefined value.  BLANK is the card funpack keeps, matched above as
    // a plain header's is.
    t->has_blank = t->bitpix > 0 && h->blank_given;
    t->blank = t->has_blank ? (long long)h->blank : 0;
}

static void set_up_band(tiled_image *t)
{
    t->band_rows = t->table.tile[1];
    t->band_planes = t->table.tile[2];
    t->held_row = -1;
    size_t size = 0;
    if (t->axes[0] < 1 || t->axes[1] < 1 || t->axes[2] < 1)
        return; // an empty image: nothing to read, nothing to hold
    if (__builtin_mul_overflow((size_t)t->axes[0], (size_t)t->band_rows, &size) ||
        __builtin_mul_overflow(size, (size_t)t->band_planes, &size) ||
        __builtin_mul_overflow(size, (size_t)t->sample_bytes, &size) ||
        (t->band = (unsigned char *)malloc(size)) == nullptr)
        pm_error("out of memory: cannot allocate a band of %lld x %lld x %lld samples",
                 t->axes[0], t->band_rows, t->band_planes);
}

void tiled_open(tiled_image *t, const char *cards, size_t size, int64_t data_size,
                const tile_data *data)
{
    memset(t, 0, sizeof *t);
    t->held_row = -1;
    read_tile_table(cards, size, data_size, &t->table);
    t->data = *data;
    t->bitpix = t->table.bitpix;
    t->naxis = t->table.naxis;
    t->sample_bytes = t->table.sample_bytes;
    for (int i = 0; i < 3; i++)
        t->axes[i] = t->table.axes[i];
    read_image_header(t, cards, size);
    set_up_band(t);
}

void tiled_open_copy(tiled_image *t, const tiled_image *from)
{
    memset(t, 0, sizeof *t);
    t->table = from->table;
    t->data = from->data;
    t->header = from->header;
    t->has_blank = from->has_blank;
    t->blank = from->blank;
    t->bitpix = from->bitpix;
    t->naxis = from->naxis;
    t->sample_bytes = from->sample_bytes;
    for (int i = 0; i < 3; i++)
        t->axes[i] = from->axes[i];
    set_up_band(t);
}

void tiled_header(const tiled_image *t, fits_header *h, int *has_blank, long long *blank)
{
    *h = t->header;
    *has_blank = t->has_blank;
    *blank = t->blank;
}

void tiled_read_rows(tiled_image *t, long long plane, long long row, long long count,
                     unsigned char *bytes)
{
    tiled_read_row_parts(t, plane, row, count, 0, t->axes[0], bytes);
}

void tiled_read_row_parts(tiled_image *t, long long plane, long long row, long long count,
                          long long first_col, long long cols, unsigned char *bytes)
{
    // An image with an axis of no samples (the band is then never made)
    // holds no rows at all.
    if (plane < 1 || plane > t->axes[2] || row < 0 || count < 0 ||
        count > t->axes[1] - row || (count > 0 && t->band == nullptr))
        pm_error("rows %lld to %lld of plane %lld are not in the compressed image", row,
                 row + count, plane);
    if (first_col < 0 || cols < 1 || cols > t->axes[0] - first_col)
        pm_error("columns %lld to %lld are not in the compressed image", first_col,
                 first_col + cols);
    const size_t sb = (size_t)t->sample_bytes;
    const size_t part_bytes = (size_t)cols * sb;
    const long long p = plane - 1;
    while (count > 0) {
        if (t->held_row < 0 || row < t->held_row || row >= t->held_row + t->held_rows ||
            p < t->held_plane || p >= t->held_plane + t->held_planes ||
            first_col < t->held_col || first_col + cols > t->held_col + t->held_cols)
            decode_band(t, p, row, first_col, cols);
        const long long n = std::min(count, t->held_row + t->held_rows - row);
        const size_t row_bytes = (size_t)t->held_cols * sb;
        const unsigned char *from =
            t->band +
            (size_t)((p - t->held_plane) * t->held_rows + (row - t->held_row)) * row_bytes +
            (size_t)(first_col - t->held_col) * sb;
        // Rows as wide as the band lie one after another.
        if (part_bytes == row_bytes) {
            memcpy(bytes, from, (size_t)n * row_bytes);
            bytes += (size_t)n * row_bytes;
        } else {
            for (long long i = 0; i < n; i++, bytes += part_bytes)
                memcpy(bytes, from + (size_t)i * row_bytes, part_bytes);
        }
        row += n;
        count -= n;
    }
}

void tiled_close(tiled_image *t)
{
    free(t->band);
    free(t->rows);
    free(t->code);
    free(t->inflated);
    free(t->values);
    free(t->wide_values);
    t->band = nullptr;
    t->rows = nullptr;
    t->code = nullptr;
    t->inflated = nullptr;
    t->values = nullptr;
    t->wide_values = nullptr;
    t->rows_capacity = t->code_capacity = t->inflated_capacity = 0;
    t->values_capacity = t->wide_values_capacity = 0;
    t->held_row = -1;
}
