// Reading tile-compressed images through cfitsio, a band of tiles at a time.
#include "fits_tiled.h"

#include "cfitsio_calls.h"

#include "fits_hdu.h"
#include "tile_band_checks.h"
#include "tile_keywords.h"
#include "imagelib.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/stat.h>
#include <zlib.h>

static fitsfile *file_of(const tiled_image *t)
{
    return (fitsfile *)t->file;
}

static void set_up(tiled_image *t, int hdu)
{
    fitsfile *f = file_of(t);
    int status = 0;
    int type = 0;
    CFITSIO(fits_movabs_hdu)(f, hdu + 1, &type, &status);
    check_cfitsio(status);
    // cfitsio presents a compressed image as an image HDU.
    if (!CFITSIO(fits_is_compressed_image)(f, &status))
        pm_error("error reading compressed image: HDU %d is not a "
                 "tile-compressed image", hdu);
    CFITSIO(fits_get_img_type)(f, &t->bitpix, &status);
    CFITSIO(fits_get_img_dim)(f, &t->naxis, &status);
    check_cfitsio(status);

    LONGLONG axes[3] = {1, 1, 1};
    CFITSIO(fits_get_img_sizell)(f, t->naxis < 3 ? t->naxis : 3, axes, &status);
    check_cfitsio(status);
    for (int i = 0; i < 3; i++)
        t->axes[i] = i < t->naxis ? axes[i] : 1;
    t->sample_bytes = abs(t->bitpix) / 8;

    // The stored values, with no BSCALE or BZERO applied: the caller applies
    // them, once, as for a plain file.  (cfitsio would apply them to a
    // quantized float image's values, on top of the tile's own scaling.)
    CFITSIO(fits_set_bscale)(f, 1.0, 0.0, &status);
    check_cfitsio(status);

    // A band is one row of tiles, in full (the tile sizes were checked to
    // be at least 1 before cfitsio read them), within the image.
    const long long tile_rows = tiled_key_or(t, "ZTILE2", 1);
    const long long tile_planes = tiled_key_or(t, "ZTILE3", 1);
    t->band_rows = tile_rows < 1 ? 1 : tile_rows < t->axes[1] ? tile_rows : t->axes[1];
    t->band_planes =
        tile_planes < 1 ? 1 : tile_planes < t->axes[2] ? tile_planes : t->axes[2];

    set_up_tile_checks(t);

    size_t size = 0;
    if (t->axes[0] < 1 || t->axes[1] < 1 || t->axes[2] < 1)
        return; // an empty image: nothing to read, nothing to hold
    if (__builtin_mul_overflow((size_t)t->axes[0], (size_t)t->band_rows, &size) ||
        __builtin_mul_overflow(size, (size_t)t->band_planes, &size) ||
        __builtin_mul_overflow(size, (size_t)t->sample_bytes, &size) ||
        (t->band = (unsigned char *)calloc(size, 1)) == nullptr)
        pm_error("out of memory: cannot allocate a band of %lld x %lld x %lld samples",
                 t->axes[0], t->band_rows, t->band_planes);
}

int tiled_ready_for_threads()
{
    if (!CFITSIO(fits_is_reentrant)())
        return 0;
    CFITSIO(fits_init_randoms)();
    return 1;
}

void tiled_clear_messages()
{
    CFITSIO(fits_clear_errmsg)();
}

static void reset(tiled_image *t)
{
    memset(t, 0, sizeof *t);
    t->held_row = -1;
    CFITSIO(fits_clear_errmsg)();
}

void tiled_open_file(tiled_image *t, const char *path, int hdu)
{
    reset(t);
    FILE *in = fopen(path, "rb");
    if (in == nullptr)
        pm_error("can't open %s: %s", path, strerror(errno));
    check_compression_keywords(in, hdu);
    fclose(in);
    fitsfile *f = nullptr;
    int status = 0;
    CFITSIO(fits_open_diskfile)(&f, path, READONLY, &status);
    check_cfitsio(status);
    t->file = f;
    struct stat st;
    t->file_size = stat(path, &st) == 0 ? (long long)st.st_size : LLONG_MAX;
    set_up(t, hdu);
}

void tiled_open_memory(tiled_image *t, const unsigned char *bytes, size_t size,
                       int hdu)
{
    reset(t);
    FILE *in = fmemopen(const_cast<unsigned char *>(bytes), size, "rb");
    if (in != nullptr) {
        check_compression_keywords(in, hdu);
        fclose(in);
    }
    // Opened read-only, cfitsio never writes to the bytes nor moves them.
    t->memory = const_cast<unsigned char *>(bytes);
    t->memory_size = size;
    fitsfile *f = nullptr;
    int status = 0;
    CFITSIO(fits_open_memfile)(&f, "memory", READONLY, &t->memory, &t->memory_size, 0,
                      nullptr, &status);
    check_cfitsio(status);
    t->file = f;
    t->file_size = (long long)size;
    set_up(t, hdu);
}

void tiled_header(const tiled_image *t, fits_header *h, int *has_blank,
                  long long *blank)
{
    fitsfile *f = file_of(t);
    // The table's cards are matched as a plain header's would be: the
    // image's BSCALE, BZERO, DATAMIN and DATAMAX stand there as they do in
    // the uncompressed header.  What the table's own structure sets
    // (BITPIX, NAXISn) is then replaced by the image's.
    reset_fits_header(h);
    int status = 0;
    int cards = 0;
    CFITSIO(fits_get_hdrspace)(f, &cards, nullptr, &status);
    check_cfitsio(status);
    char card[FLEN_CARD];
    for (int i = 1; i <= cards; i++) {
        CFITSIO(fits_read_record)(f, i, card, &status);
        check_cfitsio(status);
        size_t len = strlen(card);
        if (len < FITS_CARD_SIZE) {
            memset(card + len, ' ', FITS_CARD_SIZE - len);
            card[FITS_CARD_SIZE] = '\0';
        }
        match_card(card, h);
    }
    h->simple = 1;
    h->bitpix = t->bitpix;
    h->naxis = t->naxis;
    int *axes[3] = {&h->naxis1, &h->naxis2, &h->naxis3};
    for (int i = 0; i < 3; i++)
        *axes[i] = i < t->naxis ? (int)t->axes[i] : 0;

    *has_blank = 0;
    *blank = 0;
    if (t->bitpix < 0)
        return;
    // ZBLANK does not count: it marks nulls inside the compressed tiles,
    // and funpack writes no BLANK for it, so the uncompressed image has no
    // undefined value.  BLANK is the card funpack keeps, matched above as
    // a plain header's is.
    if (h->blank_given) {
        *has_blank = 1;
        *blank = h->blank;
    }
}

// Samples from the host's order into big-endian bytes, in place.
static void to_big_endian(unsigned char *bytes, size_t count, int sample_bytes)
{
    for (size_t i = 0; i < count; i++, bytes += sample_bytes) {
        uint64_t v = 0;
        switch (sample_bytes) {
        case 2: {
            uint16_t s;
            memcpy(&s, bytes, 2);
            v = s;
            break;
        }
        case 4: {
            uint32_t s;
            memcpy(&s, bytes, 4);
            v = s;
            break;
        }
        case 8:
            memcpy(&v, bytes, 8);
            break;
        default:
            return; // single bytes have no order
        }
        for (int b = sample_bytes - 1; b >= 0; b--, v >>= 8)
            bytes[b] = (unsigned char)(v & 0xFF);
    }
}

// Decodes the band of tiles holding row (from 0) of plane (from 0), in the
// columns of tiles that hold columns [first_col, first_col + cols).
static void decode_band(tiled_image *t, long long plane, long long row,
                        long long first_col, long long cols)
{
    const long long first_tile_col = first_col / t->tile_cols;
    const long long tiles = (first_col + cols - 1) / t->tile_cols - first_tile_col + 1;
    const long long band_col = first_tile_col * t->tile_cols;
    const long long band_cols =
        std::min(t->axes[0], (first_tile_col + tiles) * t->tile_cols) - band_col;
    const long long first_row = row / t->band_rows * t->band_rows;
    const long long first_plane = plane / t->band_planes * t->band_planes;
    const long long rows = std::min(t->band_rows, t->axes[1] - first_row);
    const long long planes = std::min(t->band_planes, t->axes[2] - first_plane);

    // Axes past the third (which the caller does not see) are read at 1.
    long first[9], last[9], step[9];
    for (int i = 0; i < 9; i++)
        first[i] = last[i] = step[i] = 1;
    first[0] = (long)(band_col + 1);
    last[0] = (long)(band_col + band_cols);
    first[1] = (long)(first_row + 1);
    last[1] = (long)(first_row + rows);
    first[2] = (long)(first_plane + 1);
    last[2] = (long)(first_plane + planes);

    int datatype = 0;
    switch (t->bitpix) {
    case 8:
        datatype = TBYTE;
        break;
    case 16:
        datatype = TSHORT;
        break;
    case 32:
        datatype = TINT;
        break;
    case 64:
        datatype = TLONGLONG;
        break;
    case -32:
        datatype = TFLOAT;
        break;
    case -64:
        datatype = TDOUBLE;
        break;
    default:
        impossible_keyword("ZBITPIX", t->bitpix);
    }
    // Integers unchecked (a null pointer turns the check off).  An undefined
    // float becomes the NaN funpack writes for one, all bits set, whatever
    // NaN the original image held there.
    const uint32_t float_null_bits = 0xFFFFFFFFu;
    const uint64_t double_null_bits = 0xFFFFFFFFFFFFFFFFull;
    float float_nan;
    double double_nan;
    memcpy(&float_nan, &float_null_bits, sizeof float_nan);
    memcpy(&double_nan, &double_null_bits, sizeof double_nan);
    void *null_value = datatype == TFLOAT    ? (void *)&float_nan
                       : datatype == TDOUBLE ? (void *)&double_nan
                                             : nullptr;
    t->held_row = -1;
    if (!check_band_tiles(t, first_row, rows, first_plane, planes, first_tile_col, tiles)) {
        int status = 0;
        int any_null = 0;
        CFITSIO(fits_read_subset)(file_of(t), datatype, first, last, step, null_value, t->band,
                         &any_null, &status);
        check_cfitsio(status);
        to_big_endian(t->band, (size_t)(band_cols * rows * planes), t->sample_bytes);
    }
    t->held_row = first_row;
    t->held_col = band_col;
    t->held_cols = band_cols;
    t->held_rows = rows;
    t->held_plane = first_plane;
    t->held_planes = planes;
}

void tiled_read_rows(tiled_image *t, long long plane, long long row,
                     long long count, unsigned char *bytes)
{
    tiled_read_row_parts(t, plane, row, count, 0, t->axes[0], bytes);
}

void tiled_read_row_parts(tiled_image *t, long long plane, long long row,
                          long long count, long long first_col, long long cols,
                          unsigned char *bytes)
{
    // An image with an axis of no samples (the band is then never made)
    // holds no rows at all.
    if (plane < 1 || plane > t->axes[2] || row < 0 || count < 0 ||
        count > t->axes[1] - row || (count > 0 && t->band == nullptr))
        pm_error("rows %lld to %lld of plane %lld are not in the compressed image",
                 row, row + count, plane);
    if (first_col < 0 || cols < 1 || cols > t->axes[0] - first_col)
        pm_error("columns %lld to %lld are not in the compressed image", first_col,
                 first_col + cols);
    const size_t sb = (size_t)t->sample_bytes;
    const size_t part_bytes = (size_t)cols * sb;
    const long long p = plane - 1;
    while (count > 0) {
        if (t->held_row < 0 || row < t->held_row ||
            row >= t->held_row + t->held_rows || p < t->held_plane ||
            p >= t->held_plane + t->held_planes || first_col < t->held_col ||
            first_col + cols > t->held_col + t->held_cols)
            decode_band(t, p, row, first_col, cols);
        const long long n = std::min(count, t->held_row + t->held_rows - row);
        const size_t row_bytes = (size_t)t->held_cols * sb;
        const unsigned char *from =
            t->band + (size_t)((p - t->held_plane) * t->held_rows + (row - t->held_row)) * row_bytes +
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
    int status = 0;
    if (t->file != nullptr)
        CFITSIO(fits_close_file)(file_of(t), &status);
    CFITSIO(fits_clear_errmsg)();
    free(t->band);
    free(t->tile);
    free(t->inflated);
    t->inflated = nullptr;
    t->inflated_capacity = 0;
    t->file = nullptr;
    t->band = nullptr;
    t->tile = nullptr;
    t->tile_capacity = 0;
    t->held_row = -1;
}
