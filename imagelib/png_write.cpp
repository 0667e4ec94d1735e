// The PNG writer, through libpng.
//
// An image is written as its header and then one row at a time, as the
// PGM/PPM writer does: libpng filters and deflates each row as it comes and
// writes the compressed bytes through the stream, so memory is a few rows
// whatever the image's height.  The samples arrive on the PGM/PPM scale
// (0..maxval) and are rescaled to the full range of 8 or 16 bits.
#include "imagelib.h"

#include <png.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

static const uint32_t DEPTH8_TOP = 255;
static const uint32_t DEPTH16_TOP = 65535;

// zlib's level 6 (its default, and gzip's) and the filter of each row
// chosen by libpng among all five: the balance of size and speed measured
// in bench/README.md.
static const int PNG_ZLIB_LEVEL = 6;

// The writer's state, one image at a time as for the PGM/PPM writer: the
// encoder, the row of bytes handed to it and, for a maxval that is not the
// top of its depth, every sample's rescaled value.
struct png_writer {
    png_structp png;
    png_infop info;
    unsigned char *bytes;
    uint16_t *rescaled; // nullptr when each sample is written as it is
    uint32_t maxval;    // as given, 0 counting as 1
    int depth;
};

static png_writer writer = {nullptr, nullptr, nullptr, nullptr, 0, 0};

int pnm_png_depth(uint32_t maxval)
{
    return maxval <= DEPTH8_TOP ? 8 : 16;
}

uint32_t pnm_png_sample(uint32_t s, uint32_t maxval)
{
    const uint64_t m = maxval == 0 ? 1 : maxval;
    const uint64_t top = pnm_png_depth(maxval) == 8 ? DEPTH8_TOP : DEPTH16_TOP;
    // round(s * top / m), halves up: floor((2 * s * top + m) / (2 * m)).
    // At most 2 * 65535 * 65535 + 65535 before the division: far within 64
    // bits.
    return (uint32_t)((2 * (uint64_t)s * top + m) / (2 * m));
}

// libpng reports a fault it cannot go on from here, and expects no return.
static void png_fault(png_structp, png_const_charp text)
{
    pm_error("error writing PNG: %s", text);
}

// The encoder's warnings concern what it was asked to write; the writer
// asks only for a valid image, so there are none a user could act on.
static void png_warning_ignored(png_structp, png_const_charp) {}

static void png_write_bytes(png_structp png, png_bytep data, png_size_t n)
{
    FILE *stream = (FILE *)png_get_io_ptr(png);
    if (n > 0 && fwrite(data, 1, n, stream) != n)
        pm_error("error writing output: %s", strerror(errno));
}

// Flushing is left to the stream: closing standard output flushes it and
// checks that all was written.
static void png_flush_nothing(png_structp) {}

static void check_png_image(int format, uint32_t maxval)
{
    if (format != PGM_FORMAT && format != PPM_FORMAT)
        pm_error("unknown output format code 0x%x", (unsigned)format);
    if (maxval > PNM_MAXVAL_LIMIT)
        pm_error("maxval %u is too large for a PGM or PPM image", (unsigned)maxval);
}

void pnm_writepnginit(FILE *stream, int cols, int rows, uint32_t maxval, int format)
{
    check_png_image(format, maxval);
    const int color = format == PPM_FORMAT;
    writer.maxval = maxval == 0 ? 1 : maxval;
    writer.depth = pnm_png_depth(maxval);
    const size_t samples = (size_t)cols * (color ? 3 : 1);
    pm_check_array_size(cols, color ? 3 : 1, writer.depth / 8);
    writer.bytes = (unsigned char *)malloc(samples * (size_t)(writer.depth / 8));
    if (writer.bytes == nullptr)
        pm_error("out of memory allocating the output buffer");

    const uint32_t top = writer.depth == 8 ? DEPTH8_TOP : DEPTH16_TOP;
    if (writer.maxval != top) {
        writer.rescaled = (uint16_t *)malloc(((size_t)writer.maxval + 1) * sizeof(uint16_t));
        if (writer.rescaled == nullptr)
            pm_error("out of memory allocating the output buffer");
        for (uint32_t s = 0; s <= writer.maxval; s++)
            writer.rescaled[s] = (uint16_t)pnm_png_sample(s, maxval);
    }

    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fault,
                                         png_warning_ignored);
    if (writer.png == nullptr)
        pm_error("out of memory allocating the output buffer");
    writer.info = png_create_info_struct(writer.png);
    if (writer.info == nullptr)
        pm_error("out of memory allocating the output buffer");
    // libpng's default limit of a million columns is for reading what others
    // wrote; an image this program was asked to write may be as wide as
    // PNG allows.
    png_set_user_limits(writer.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_write_fn(writer.png, stream, png_write_bytes, png_flush_nothing);
    png_set_compression_level(writer.png, PNG_ZLIB_LEVEL);
    png_set_IHDR(writer.png, writer.info, (png_uint_32)cols, (png_uint_32)rows, writer.depth,
                 color ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer.png, writer.info);
}

// One sample at the writer's depth: through the table, or as it is.
static inline uint32_t out_sample(uint32_t s)
{
    if (writer.rescaled == nullptr)
        return s;
    return writer.rescaled[s < writer.maxval ? s : writer.maxval];
}

void pnm_writepngrow(FILE *, const pixel *row, int cols, uint32_t maxval, int format)
{
    check_png_image(format, maxval);
    const size_t n = (size_t)cols;
    unsigned char *p = writer.bytes;
    const int wide = writer.depth == 16;
    if (format == PGM_FORMAT) {
        for (size_t i = 0; i < n; i++) {
            const uint32_t v = out_sample(row[i].b);
            if (wide) {
                p[2 * i] = (unsigned char)(v >> 8);
                p[2 * i + 1] = (unsigned char)v;
            } else {
                p[i] = (unsigned char)v;
            }
        }
    } else {
        for (size_t i = 0; i < n; i++) {
            const uint32_t v[3] = {out_sample(row[i].r), out_sample(row[i].g),
                                   out_sample(row[i].b)};
            for (int k = 0; k < 3; k++) {
                if (wide) {
                    p[6 * i + 2 * k] = (unsigned char)(v[k] >> 8);
                    p[6 * i + 2 * k + 1] = (unsigned char)v[k];
                } else {
                    p[3 * i + k] = (unsigned char)v[k];
                }
            }
        }
    }
    png_write_row(writer.png, p);
}

void pnm_writepngend(FILE *)
{
    png_write_end(writer.png, writer.info);
    png_destroy_write_struct(&writer.png, &writer.info);
    free(writer.bytes);
    free(writer.rescaled);
    writer.bytes = nullptr;
    writer.rescaled = nullptr;
}
