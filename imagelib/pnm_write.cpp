// The PGM / PPM writer.
//
// Output is assembled in a large buffer and handed to the stream in big
// blocks: no call per sample.  Plain numbers are formatted by hand.
#include "imagelib.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// Decimal digits of v at p; returns the count.
static int format_uint(unsigned char *p, uint32_t v)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = 0; i < n; i++)
        p[i] = (unsigned char)digits[n - 1 - i];
    return n;
}

static void write_header(out_buffer *out, char magic, int cols, int rows,
                         uint32_t maxval)
{
    unsigned char *p = reserve_out(out, 64);
    int n = snprintf((char *)p, 64, "P%c\n%d %d\n%u\n", magic, cols, rows,
                     (unsigned)maxval);
    out->used += n;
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
                for (size_t i = 0; i < n; i++) {
                    unsigned char *q = p + 6 * i;
                    q[0] = (unsigned char)(px[i].r >> 8);
                    q[1] = (unsigned char)px[i].r;
                    q[2] = (unsigned char)(px[i].g >> 8);
                    q[3] = (unsigned char)px[i].g;
                    q[4] = (unsigned char)(px[i].b >> 8);
                    q[5] = (unsigned char)px[i].b;
                }
            }
            out->used += n * pixel_bytes;
            c += n;
        }
    }
}

// Every row starts a new line; numbers are separated by one blank and a
// line is broken before it would pass 70 characters.
static void write_plain_rows(out_buffer *out, pixel **pixels, int cols,
                             int rows, int color)
{
    for (int r = 0; r < rows; r++) {
        const pixel *row = pixels[r];
        int line_length = 0;
        for (int c = 0; c < cols; c++) {
            uint32_t values[3] = {row[c].r, row[c].g, row[c].b};
            const uint32_t *first = color ? values : values + 2;
            int count = color ? 3 : 1;
            for (int i = 0; i < count; i++) {
                unsigned char *p = reserve_out(out, 16);
                unsigned char digits[10];
                int n = format_uint(digits, first[i]);
                int k = 0;
                if (line_length > 0) {
                    if (line_length + 1 + n > PLAIN_LINE_LIMIT) {
                        p[k++] = '\n';
                        line_length = 0;
                    } else {
                        p[k++] = ' ';
                        line_length++;
                    }
                }
                memcpy(p + k, digits, n);
                k += n;
                line_length += n;
                out->used += k;
            }
        }
        *reserve_out(out, 1) = '\n';
        out->used++;
    }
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
        write_plain_rows(&out, pixels, cols, rows, color);
    else
        write_raw_rows(&out, pixels, cols, rows, written_maxval, color);
    flush_out(&out);
    free(out.data);
}
