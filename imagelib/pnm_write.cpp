// The PGM / PPM writer.
//
// An image is written as its header and then one row at a time, so that a
// caller never needs the whole image in memory.  Each row is assembled in a
// buffer and handed to the stream in one write: no call per sample.  Plain
// numbers are formatted by hand, two digits at a time.
#include "imagelib.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

static const int PLAIN_LINE_LIMIT = 70;

// The buffer a row is assembled in: kept from row to row, and grown to the
// widest row written.
struct row_buffer {
    unsigned char *data;
    size_t size;
};

// The writer's state lives here, as a stream's buffer does inside stdio:
// the library's callers write rows to a FILE and hand it nothing else, and
// a program writes one image at a time.
static row_buffer out_row = {nullptr, 0};

// Room for n bytes of one row.
static unsigned char *row_room(size_t n)
{
    if (out_row.size < n) {
        unsigned char *grown = (unsigned char *)realloc(out_row.data, n);
        if (grown == nullptr)
            pm_error("out of memory allocating the output buffer");
        out_row.data = grown;
        out_row.size = n;
    }
    return out_row.data;
}

static void write_out(FILE *stream, const unsigned char *bytes, size_t n)
{
    if (n > 0 && fwrite(bytes, 1, n, stream) != n)
        pm_error("error writing output: %s", strerror(errno));
}

#ifdef __SSE2__
// The low 16 bits of each 32-bit lane, gathered into the low 64 bits.
static inline __m128i low_halves(__m128i x)
{
    x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
    x = _mm_shufflehi_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 1, 2, 0));
}

static inline __m128i swap_bytes_in_16(__m128i x)
{
    return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
}
#endif

// n colour pixels as six bytes each: every sample's low 16 bits, most
// significant byte first.
static void put_color16(unsigned char *p, const pixel *px, size_t n)
{
    size_t i = 0;
#ifdef __SSE2__
    // Four pixels are twelve samples in three registers, and 24 bytes out.
    for (; i + 4 <= n; i += 4) {
        const __m128i *in = (const __m128i *)(px + i);
        const __m128i a = low_halves(_mm_loadu_si128(in));
        const __m128i b = low_halves(_mm_loadu_si128(in + 1));
        const __m128i c = low_halves(_mm_loadu_si128(in + 2));
        unsigned char *q = p + 6 * i;
        _mm_storeu_si128((__m128i *)q, swap_bytes_in_16(_mm_unpacklo_epi64(a, b)));
        _mm_storel_epi64((__m128i *)(q + 16), swap_bytes_in_16(c));
    }
#endif
    for (; i < n; i++) {
        unsigned char *q = p + 6 * i;
        q[0] = (unsigned char)(px[i].r >> 8);
        q[1] = (unsigned char)px[i].r;
        q[2] = (unsigned char)(px[i].g >> 8);
        q[3] = (unsigned char)px[i].g;
        q[4] = (unsigned char)(px[i].b >> 8);
        q[5] = (unsigned char)px[i].b;
    }
}

// Reading the pixel array back is most of the writer's work, and the
// processor's own prefetching stops at every 4 KiB page: pixels are written
// a group at a time, and the group a few kilobytes on is asked for first.
static const size_t PREFETCH_GROUP = 64; // pixels, 768 bytes
static const size_t PREFETCH_AHEAD = 4096;
static const size_t CACHE_LINE = 64;

static inline void prefetch_group(const pixel *px)
{
    const uintptr_t ahead = (uintptr_t)px + PREFETCH_AHEAD;
    for (size_t b = 0; b < PREFETCH_GROUP * sizeof(pixel); b += CACHE_LINE)
        __builtin_prefetch((const void *)(ahead + b));
}

#ifdef __SSE2__
// The third fields of four pixels (48 bytes from px) as four lanes.
static inline __m128i four_blues(const pixel *px)
{
    const __m128 *in = (const __m128 *)px;
    const __m128 a = _mm_loadu_ps((const float *)in);       // r0 g0 b0 r1
    const __m128 b = _mm_loadu_ps((const float *)(in + 1)); // g1 b1 r2 g2
    const __m128 c = _mm_loadu_ps((const float *)(in + 2)); // b2 r3 g3 b3
    const __m128 u = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2)); // b0 b0 b1 b1
    const __m128 v = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0)); // b2 b2 b3 b3
    return _mm_castps_si128(_mm_shuffle_ps(u, v, _MM_SHUFFLE(2, 0, 2, 0)));
}
#endif

// n gray pixels, one byte each; returns the pixels done, a multiple of 16
// (the rest is the caller's).
static inline size_t put_gray8(unsigned char *p, const pixel *px, size_t n)
{
    size_t i = 0;
#ifdef __SSE2__
    // The samples are below 256, so neither packing saturates.
    for (; i + 16 <= n; i += 16) {
        const __m128i lo = _mm_packs_epi32(four_blues(px + i), four_blues(px + i + 4));
        const __m128i hi = _mm_packs_epi32(four_blues(px + i + 8), four_blues(px + i + 12));
        _mm_storeu_si128((__m128i *)(p + i), _mm_packus_epi16(lo, hi));
    }
#else
    (void)p;
    (void)px;
    (void)n;
#endif
    return i;
}

// n gray pixels, two bytes each, most significant first; returns the
// pixels done, a multiple of 8.
static inline size_t put_gray16(unsigned char *p, const pixel *px, size_t n)
{
    size_t i = 0;
#ifdef __SSE2__
    for (; i + 8 <= n; i += 8) {
        const __m128i a = low_halves(four_blues(px + i));
        const __m128i b = low_halves(four_blues(px + i + 4));
        _mm_storeu_si128((__m128i *)(p + 2 * i), swap_bytes_in_16(_mm_unpacklo_epi64(a, b)));
    }
#else
    (void)p;
    (void)px;
    (void)n;
#endif
    return i;
}

// n pixels in the raw form: one byte per sample or two, most
// significant first; gray takes the third field alone.
template <int COLOR, int BYTES>
static inline void put_raw(unsigned char *p, const pixel *px, size_t n)
{
    if (!COLOR && BYTES == 1) {
        for (size_t i = put_gray8(p, px, n); i < n; i++)
            p[i] = (unsigned char)px[i].b;
    } else if (!COLOR) {
        for (size_t i = put_gray16(p, px, n); i < n; i++) {
            p[2 * i] = (unsigned char)(px[i].b >> 8);
            p[2 * i + 1] = (unsigned char)px[i].b;
        }
    } else if (BYTES == 1) {
        for (size_t i = 0; i < n; i++) {
            p[3 * i] = (unsigned char)px[i].r;
            p[3 * i + 1] = (unsigned char)px[i].g;
            p[3 * i + 2] = (unsigned char)px[i].b;
        }
    } else {
        put_color16(p, px, n);
    }
}

// A row in the raw form, in pieces of PREFETCH_GROUP pixels, each piece
// made by the loop of its form alone.
template <int COLOR, int BYTES>
static size_t encode_raw(unsigned char *p, const pixel *row, size_t n)
{
    const size_t pixel_bytes = (size_t)BYTES * (COLOR ? 3 : 1);
    for (size_t g = 0; g < n; g += PREFETCH_GROUP) {
        const size_t m = n - g < PREFETCH_GROUP ? n - g : PREFETCH_GROUP;
        prefetch_group(row + g);
        put_raw<COLOR, BYTES>(p + g * pixel_bytes, row + g, m);
    }
    return n * pixel_bytes;
}

// One row in the raw form at p: its bytes are returned.
static size_t encode_raw_row(unsigned char *p, const pixel *row, int cols,
                             uint32_t maxval, int color)
{
    const size_t n = (size_t)cols;
    if (maxval < 256)
        return color ? encode_raw<1, 1>(p, row, n) : encode_raw<0, 1>(p, row, n);
    return color ? encode_raw<1, 2>(p, row, n) : encode_raw<0, 2>(p, row, n);
}

static void write_raw_row(FILE *stream, const pixel *row, int cols,
                          uint32_t maxval, int color)
{
    const size_t pixel_bytes = (size_t)(maxval < 256 ? 1 : 2) * (color ? 3 : 1);
    unsigned char *p = row_room((size_t)cols * pixel_bytes);
    write_out(stream, p, encode_raw_row(p, row, cols, maxval, color));
}

static const char DIGIT_PAIRS[] = "00010203040506070809"
                                  "10111213141516171819"
                                  "20212223242526272829"
                                  "30313233343536373839"
                                  "40414243444546474849"
                                  "50515253545556575859"
                                  "60616263646566676869"
                                  "70717273747576777879"
                                  "80818283848586878889"
                                  "90919293949596979899";

// Number of decimal digits of v.
static inline int decimal_length(uint32_t v)
{
    if (v < 100000)
        return 1 + (v >= 10) + (v >= 100) + (v >= 1000) + (v >= 10000);
    int n = 6;
    for (uint32_t bound = 1000000; n < 10 && v >= bound; bound *= 10)
        n++;
    return n;
}

// The n decimal digits of v at p.  Up to 8 bytes from p may be written:
// the caller keeps room for them, and later output covers those past n.
static inline void put_decimal(unsigned char *p, uint32_t v, int n)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (v < 100000) {
        // All five digits, leading zeros included, in one word whose first
        // byte in memory is the first digit; dropping 5 - n bytes from the
        // front leaves the number.  One store, and no branch on the length.
        const uint32_t q = v / 100, q2 = q / 100, r1 = q % 100, r2 = v % 100;
        const uint64_t word =
            (uint64_t)('0' + q2) |
            (uint64_t)(unsigned char)DIGIT_PAIRS[2 * r1] << 8 |
            (uint64_t)(unsigned char)DIGIT_PAIRS[2 * r1 + 1] << 16 |
            (uint64_t)(unsigned char)DIGIT_PAIRS[2 * r2] << 24 |
            (uint64_t)(unsigned char)DIGIT_PAIRS[2 * r2 + 1] << 32;
        const uint64_t number = word >> (8 * (5 - n));
        memcpy(p, &number, sizeof number);
        return;
    }
#endif
    unsigned char *end = p + n;
    while (v >= 100) {
        const uint32_t pair = v % 100;
        v /= 100;
        end -= 2;
        memcpy(end, DIGIT_PAIRS + 2 * pair, 2);
    }
    if (v >= 10)
        memcpy(end - 2, DIGIT_PAIRS + 2 * v, 2);
    else
        end[-1] = (unsigned char)('0' + v);
}

// The decimal forms of the numbers below count, DECIMAL_ENTRY bytes each:
// the digits from the first byte on, their number in the last byte.  A
// large image repeats the same few thousand numbers millions of times, so
// each is formatted once and then copied with one load and one store.
static const size_t DECIMAL_ENTRY = 8;
static const uint32_t DECIMAL_TABLE_MOST = 100000; // five digits at most

struct decimal_table {
    unsigned char *entries;
    uint32_t count;    // 0: no table
    uint32_t maxval;   // the maxval the numbers below were counted for
    uint64_t numbers;  // numbers written with that maxval so far
};

// Kept from row to row: made once enough numbers of one maxval have been
// written to pay for it.
static decimal_table decimals = {nullptr, 0, 0, 0};

static void make_decimal_table(decimal_table *t, uint32_t count)
{
    free(t->entries);
    t->count = count;
    t->entries = (unsigned char *)malloc((size_t)count * DECIMAL_ENTRY);
    if (t->entries == nullptr)
        pm_error("out of memory allocating the output buffer");
    for (uint32_t v = 0; v < count; v++) {
        unsigned char *e = t->entries + (size_t)v * DECIMAL_ENTRY;
        const int n = decimal_length(v);
        put_decimal(e, v, n);
        e[DECIMAL_ENTRY - 1] = (unsigned char)n;
    }
}

// One row of numbers at start: samples_per_pixel numbers per pixel, taken
// from the last fields of each pixel (the blue one alone for gray), and
// then a line break.  Every number is written as a separator and its
// digits; the separator is a blank, or a line break when the line would
// pass 70 characters.  The first number's separator is always a line
// break, which is not part of the row: the row starts at start + 1 when it
// has numbers.  Returns the bytes written from start; start has room for
// MOST_PER_NUMBER bytes per number and one more.
static const size_t MOST_PER_NUMBER = 16; // a separator, the ten digits of
                                          // the largest 32-bit value, and the
                                          // bytes a number's copy may write
                                          // past its end
template <int samples_per_pixel>
static size_t put_plain_row(unsigned char *start, const pixel *row, int cols,
                            const decimal_table *table)
{
    unsigned char *p = start;
    int line_length = PLAIN_LINE_LIMIT; // the first number starts a line
    for (int c = 0; c < cols; c++) {
        if ((size_t)c % PREFETCH_GROUP == 0)
            prefetch_group(row + c);
        const uint32_t values[3] = {row[c].r, row[c].g, row[c].b};
        for (int i = 3 - samples_per_pixel; i < 3; i++) {
            const uint32_t v = values[i];
            int n;
            if (v < table->count) {
                const unsigned char *e = table->entries + (size_t)v * DECIMAL_ENTRY;
                n = e[DECIMAL_ENTRY - 1];
                memcpy(p + 1, e, DECIMAL_ENTRY);
            } else {
                n = decimal_length(v);
                put_decimal(p + 1, v, n);
            }
            const int wrap = line_length + 1 + n > PLAIN_LINE_LIMIT;
            *p = wrap ? '\n' : ' ';
            p += 1 + n;
            line_length = wrap ? n : line_length + 1 + n;
        }
    }
    *p++ = '\n';
    return (size_t)(p - start);
}

// A table pays for itself when there are several numbers to write for
// every entry.
static const uint64_t DECIMAL_TABLE_WORTH = 4;

// Counts numbers written with maxval and makes the table once they pay
// for it.
static void count_plain_numbers(uint32_t maxval, uint64_t numbers)
{
    if (decimals.maxval != maxval) {
        decimals.maxval = maxval;
        decimals.numbers = 0;
        decimals.count = 0;
    }
    decimals.numbers += numbers;
    if (decimals.count == 0 && maxval < DECIMAL_TABLE_MOST &&
        decimals.numbers >= DECIMAL_TABLE_WORTH * ((uint64_t)maxval + 1))
        make_decimal_table(&decimals, maxval + 1);
}

// One row in the plain form at p (room: plain_row_most), through the table
// as it stands: its bytes are returned.  A row without numbers is an empty
// line.
static size_t encode_plain_row(unsigned char *p, const pixel *row, int cols, int color,
                               const decimal_table *table)
{
    const size_t n = color ? put_plain_row<3>(p, row, cols, table)
                           : put_plain_row<1>(p, row, cols, table);
    if (cols == 0)
        return n;
    memmove(p, p + 1, n - 1);
    return n - 1;
}

static size_t plain_row_most(int cols, int color)
{
    return (size_t)cols * (color ? 3 : 1) * MOST_PER_NUMBER + 1;
}

static void write_plain_row(FILE *stream, const pixel *row, int cols,
                            uint32_t maxval, int color)
{
    count_plain_numbers(maxval, (uint64_t)cols * (color ? 3 : 1));
    unsigned char *p = row_room(plain_row_most(cols, color));
    const size_t n = color ? put_plain_row<3>(p, row, cols, &decimals)
                           : put_plain_row<1>(p, row, cols, &decimals);
    // A row without numbers is an empty line.
    if (cols > 0)
        write_out(stream, p + 1, n - 1);
    else
        write_out(stream, p, n);
}

// The written maxval: every sample is 0 when maxval is 0, and a maxval of 1
// keeps the image valid (and all black).
static uint32_t written_maxval(uint32_t maxval)
{
    return maxval == 0 ? 1 : maxval;
}

static void check_image(int format, uint32_t maxval)
{
    if (format != PGM_FORMAT && format != PPM_FORMAT)
        pm_error("unknown output format code 0x%x", (unsigned)format);
    if (maxval > PNM_MAXVAL_LIMIT)
        pm_error("maxval %u is too large for a PGM or PPM image",
                 (unsigned)maxval);
}

void pnm_writepnminit(FILE *stream, int cols, int rows, uint32_t maxval,
                      int format, int plain)
{
    check_image(format, maxval);
    const int color = format == PPM_FORMAT;
    const char magic = plain ? (color ? '3' : '2') : (color ? '6' : '5');
    char header[64];
    const int n = snprintf(header, sizeof header, "P%c\n%d %d\n%u\n", magic,
                           cols, rows, (unsigned)written_maxval(maxval));
    write_out(stream, (const unsigned char *)header, (size_t)n);
}

void pnm_writepnmrow(FILE *stream, const pixel *row, int cols, uint32_t maxval,
                     int format, int plain)
{
    check_image(format, maxval);
    const int color = format == PPM_FORMAT;
    if (plain)
        write_plain_row(stream, row, cols, written_maxval(maxval), color);
    else
        write_raw_row(stream, row, cols, written_maxval(maxval), color);
}

void pnm_writepnm(FILE *stream, pixel **pixels, int cols, int rows,
                  uint32_t maxval, int format, int plain)
{
    pnm_writepnminit(stream, cols, rows, maxval, format, plain);
    for (int r = 0; r < rows; r++)
        pnm_writepnmrow(stream, pixels[r], cols, maxval, format, plain);
}

size_t pnm_encoded_row_most(int cols, uint32_t maxval, int format, int plain)
{
    const int color = format == PPM_FORMAT;
    if (cols < 0)
        return 0;
    // Either form takes at most this many bytes per sample.
    const uint64_t per_sample = plain ? MOST_PER_NUMBER : (written_maxval(maxval) < 256 ? 1 : 2);
    const uint64_t most = (uint64_t)cols * (color ? 3 : 1) * per_sample + 1;
    return most > SIZE_MAX / 2 ? 0 : (size_t)most;
}

void pnm_prepare_encoding(int cols, int rows, uint32_t maxval, int format, int plain)
{
    check_image(format, maxval);
    if (plain && cols > 0 && rows > 0)
        count_plain_numbers(written_maxval(maxval),
                            (uint64_t)cols * (uint64_t)rows * (format == PPM_FORMAT ? 3 : 1));
}

size_t pnm_encodepnmrow(const pixel *row, int cols, uint32_t maxval, int format,
                        int plain, unsigned char *out)
{
    const int color = format == PPM_FORMAT;
    if (plain)
        return encode_plain_row(out, row, cols, color, &decimals);
    return encode_raw_row(out, row, cols, written_maxval(maxval), color);
}

void pnm_writeencoded(FILE *stream, const unsigned char *bytes, size_t n)
{
    write_out(stream, bytes, n);
}
