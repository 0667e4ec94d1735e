// The PGM / PPM writer.
//
// Output is assembled in a large buffer and handed to the stream in big
// blocks: no call per sample.  Plain numbers are formatted by hand, two
// digits at a time.
#include "imagelib.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

static const size_t OUT_BUFFER_SIZE = 1 << 18;
static const int PLAIN_LINE_LIMIT = 70;

struct out_buffer {
    FILE *stream;
    unsigned char *data;
    size_t used;
};

static void flush_out(out_buffer *out)
{
    if (out->used > 0 && fwrite(out->data, 1, out->used, out->stream) != out->used)
        pm_error("error writing output: %s", strerror(errno));
    out->used = 0;
}

// Room for at least n more bytes.
static unsigned char *reserve_out(out_buffer *out, size_t n)
{
    if (OUT_BUFFER_SIZE - out->used < n)
        flush_out(out);
    return out->data + out->used;
}

static void write_header(out_buffer *out, char magic, int cols, int rows,
                         uint32_t maxval)
{
    unsigned char *p = reserve_out(out, 64);
    int n = snprintf((char *)p, 64, "P%c\n%d %d\n%u\n", magic, cols, rows,
                     (unsigned)maxval);
    out->used += n;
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

// n pixels in the raw form.
static void put_raw(unsigned char *p, const pixel *px, size_t n, int color,
                    int bytes_per_sample)
{
    if (!color && bytes_per_sample == 1) {
        for (size_t i = 0; i < n; i++)
            p[i] = (unsigned char)px[i].b;
    } else if (!color) {
        for (size_t i = 0; i < n; i++) {
            p[2 * i] = (unsigned char)(px[i].b >> 8);
            p[2 * i + 1] = (unsigned char)px[i].b;
        }
    } else if (bytes_per_sample == 1) {
        for (size_t i = 0; i < n; i++) {
            p[3 * i] = (unsigned char)px[i].r;
            p[3 * i + 1] = (unsigned char)px[i].g;
            p[3 * i + 2] = (unsigned char)px[i].b;
        }
    } else {
        put_color16(p, px, n);
    }
}

static void write_raw_rows(out_buffer *out, pixel **pixels, int cols, int rows,
                           uint32_t maxval, int color)
{
    const int bytes_per_sample = maxval < 256 ? 1 : 2;
    const int samples_per_pixel = color ? 3 : 1;
    const size_t pixel_bytes = (size_t)bytes_per_sample * samples_per_pixel;
    // Whole pixels per refill, so a pixel never straddles two blocks.
    const size_t pixels_per_block = OUT_BUFFER_SIZE / pixel_bytes;

    for (int r = 0; r < rows; r++) {
        const pixel *row = pixels[r];
        size_t c = 0;
        while (c < (size_t)cols) {
            size_t room = (OUT_BUFFER_SIZE - out->used) / pixel_bytes;
            if (room == 0) {
                flush_out(out);
                room = pixels_per_block;
            }
            size_t n = (size_t)cols - c < room ? (size_t)cols - c : room;
            unsigned char *p = out->data + out->used;
            const pixel *px = row + c;
            for (size_t g = 0; g < n; g += PREFETCH_GROUP) {
                const size_t m = n - g < PREFETCH_GROUP ? n - g : PREFETCH_GROUP;
                prefetch_group(px + g);
                put_raw(p + g * pixel_bytes, px + g, m, color, bytes_per_sample);
            }
            out->used += n * pixel_bytes;
            c += n;
        }
    }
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
    uint32_t count; // 0: no table
};

static void make_decimal_table(decimal_table *t, uint32_t count)
{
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

// One row of numbers: samples_per_pixel numbers per pixel, taken from the
// last fields of each pixel (the blue one alone for gray).  Every number is
// written as a separator and its digits; the separator is a blank, or a
// line break when the line would pass 70 characters.  The first number of
// a row always gets a line break: it ends the line before, so that the
// line break that ends a row is written by the next row (and the last one
// by the caller).  The write position is kept in a local pointer, refilled
// only when the buffer nears its end.
template <int samples_per_pixel>
static void write_plain_row(out_buffer *out, const pixel *row, int cols,
                            const decimal_table *table)
{
    // A separator, the ten digits of the largest 32-bit value, and the
    // bytes a number's copy may write past its end.
    const size_t MOST_PER_NUMBER = 16;
    unsigned char *const last = out->data + OUT_BUFFER_SIZE - MOST_PER_NUMBER;
    unsigned char *p = out->data + out->used;
    int line_length = PLAIN_LINE_LIMIT; // the first number starts a line
    for (int c = 0; c < cols; c++) {
        if ((size_t)c % PREFETCH_GROUP == 0)
            prefetch_group(row + c);
        const uint32_t values[3] = {row[c].r, row[c].g, row[c].b};
        for (int i = 3 - samples_per_pixel; i < 3; i++) {
            if (p > last) {
                out->used = (size_t)(p - out->data);
                flush_out(out);
                p = out->data;
            }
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
    out->used = (size_t)(p - out->data);
}

// A table pays for itself when there are several numbers to write for
// every entry.
static const uint64_t DECIMAL_TABLE_WORTH = 4;

static void write_plain_rows(out_buffer *out, pixel **pixels, int cols,
                             int rows, uint32_t maxval, int color)
{
    decimal_table table = {nullptr, 0};
    const uint64_t numbers = (uint64_t)cols * (uint64_t)rows * (color ? 3 : 1);
    if (maxval < DECIMAL_TABLE_MOST &&
        numbers >= DECIMAL_TABLE_WORTH * ((uint64_t)maxval + 1))
        make_decimal_table(&table, maxval + 1);
    if (cols > 0) {
        // The first row's first line break stands where the header's last
        // one is; every later row ends the one before it.
        out->used--;
        for (int r = 0; r < rows; r++) {
            if (color)
                write_plain_row<3>(out, pixels[r], cols, &table);
            else
                write_plain_row<1>(out, pixels[r], cols, &table);
        }
        *reserve_out(out, 1) = '\n';
        out->used++;
    } else {
        // Rows without numbers are empty lines.
        for (int r = 0; r < rows; r++) {
            *reserve_out(out, 1) = '\n';
            out->used++;
        }
    }
    free(table.entries);
}

void pnm_writepnm(FILE *stream, pixel **pixels, int cols, int rows,
                  uint32_t maxval, int format, int plain)
{
    if (format != PGM_FORMAT && format != PPM_FORMAT)
        pm_error("unknown output format code 0x%x", (unsigned)format);
    if (maxval > PNM_MAXVAL_LIMIT)
        pm_error("maxval %u is too large for a PGM or PPM image",
                 (unsigned)maxval);
    const int color = format == PPM_FORMAT;
    // Every sample is 0 when maxval is 0; a maxval of 1 keeps the image
    // valid (and all black).
    const uint32_t written_maxval = maxval == 0 ? 1 : maxval;

    out_buffer out;
    out.stream = stream;
    out.used = 0;
    out.data = (unsigned char *)malloc(OUT_BUFFER_SIZE);
    if (out.data == nullptr)
        pm_error("out of memory allocating the output buffer");

    char magic = plain ? (color ? '3' : '2') : (color ? '6' : '5');
    write_header(&out, magic, cols, rows, written_maxval);
    if (plain)
        write_plain_rows(&out, pixels, cols, rows, written_maxval, color);
    else
        write_raw_rows(&out, pixels, cols, rows, written_maxval, color);
    flush_out(&out);
    free(out.data);
}
