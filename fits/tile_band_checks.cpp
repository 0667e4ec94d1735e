// The tiles of a tile-compressed image, checked before cfitsio decodes
// them: their descriptors against the heap, their codes as cfitsio's
// decoders will read them.
#include "tile_band_checks.h"

#include "cfitsio_calls.h"

#include "tile_checks.h"
#include "tile_keywords.h"
#include "imagelib.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

static fitsfile *file_of(const tiled_image *t)
{
    return (fitsfile *)t->file;
}

// The value of a keyword of the table header as written, into value, or 0
// when it is absent.  Read as text: cfitsio's own conversion of integer
// values is the one tile_keywords.h tells of.
static int key_text(fitsfile *f, const char *name, char value[FLEN_VALUE])
{
    int status = 0;
    char keyword[FLEN_KEYWORD];
    snprintf(keyword, sizeof keyword, "%s", name);
    CFITSIO(fits_read_keyword)(f, keyword, value, nullptr, &status);
    if (status == KEY_NO_EXIST) {
        CFITSIO(fits_clear_errmsg)();
        return 0;
    }
    check_cfitsio(status);
    return 1;
}

// An integer keyword of the table header, or fallback when it is absent; a
// value that is not a whole number ends the run.
static long long key_or(fitsfile *f, const char *name, long long fallback)
{
    char value[FLEN_VALUE];
    if (!key_text(f, name, value))
        return fallback;
    return whole_keyword_value(name, value);
}

// One of the columns a tile can be kept in: its number, 0 when the table
// has none, and the bytes of one element.
static tile_column column_named(fitsfile *f, const char *name)
{
    tile_column c = {0, 0};
    int status = 0;
    char text[FLEN_VALUE];
    snprintf(text, sizeof text, "%s", name);
    CFITSIO(fits_get_colnum)(f, CASESEN, text, &c.number, &status);
    if (status == COL_NOT_FOUND) {
        CFITSIO(fits_clear_errmsg)();
        c.number = 0;
        return c;
    }
    check_cfitsio(status);
    int type = 0;
    LONGLONG repeat = 0, width = 0;
    CFITSIO(fits_get_coltypell)(f, c.number, &type, &repeat, &width, &status);
    check_cfitsio(status);
    c.element_bytes = (int)width;
    // Only arrays in the heap ('P' or 'Q' columns, a negative type) hold tiles.
    if (type >= 0 || width < 1 || width > 16)
        pm_error("error reading compressed image: the %s column is not an array of numbers",
                 name);
    return c;
}

void set_up_tile_checks(tiled_image *t)
{
    fitsfile *f = file_of(t);
    int status = 0;
    char type[FLEN_VALUE] = "";
    CFITSIO(fits_read_key)(f, TSTRING, "ZCMPTYPE", type, nullptr, &status);
    check_cfitsio(status);
    if (strcmp(type, "RICE_1") == 0 || strcmp(type, "RICE_ONE") == 0)
        t->algorithm = TILE_RICE;
    else if (strcmp(type, "HCOMPRESS_1") == 0)
        t->algorithm = TILE_HCOMPRESS;
    else if (strcmp(type, "PLIO_1") == 0)
        t->algorithm = TILE_PLIO;
    else if (strcmp(type, "GZIP_1") == 0)
        t->algorithm = TILE_GZIP_1;
    else if (strcmp(type, "GZIP_2") == 0)
        t->algorithm = TILE_GZIP_2;
    else
        t->algorithm = TILE_OTHER;
    t->columns[0] = column_named(f, "COMPRESSED_DATA");
    t->columns[1] = column_named(f, "UNCOMPRESSED_DATA");
    t->columns[2] = column_named(f, "GZIP_COMPRESSED_DATA");
    if (t->columns[0].number == 0)
        pm_error("error reading compressed image: the table has no COMPRESSED_DATA column");

    t->rice_block = 32;
    t->rice_bytepix = 4;
    char keyword[16];
    for (int n = 1;; n++) {
        char name[FLEN_VALUE] = "";
        snprintf(keyword, sizeof keyword, "ZNAME%d", n);
        CFITSIO(fits_read_key)(f, TSTRING, keyword, name, nullptr, &status);
        if (status == KEY_NO_EXIST) {
            CFITSIO(fits_clear_errmsg)();
            break;
        }
        check_cfitsio(status);
        snprintf(keyword, sizeof keyword, "ZVAL%d", n);
        if (strcmp(name, "BLOCKSIZE") == 0)
            t->rice_block = (int)key_or(f, keyword, t->rice_block);
        else if (strcmp(name, "BYTEPIX") == 0)
            t->rice_bytepix = (int)key_or(f, keyword, t->rice_bytepix);
    }
    const long long tile_cols = key_or(f, "ZTILE1", t->axes[0]);
    t->tile_cols = tile_cols < t->axes[0] ? tile_cols : t->axes[0];

    // The heap: PCOUNT bytes from THEAP (by default just past the table's
    // rows) on, and never past the end of the data as the file holds it.
    LONGLONG header_start = 0, data_start = 0, data_end = 0;
    status = 0;
    CFITSIO(fits_get_hduaddrll)(f, &header_start, &data_start, &data_end, &status);
    check_cfitsio(status);
    long long table_bytes = 0;
    if (__builtin_mul_overflow(key_or(f, "NAXIS1", 0), key_or(f, "NAXIS2", 0), &table_bytes))
        pm_error("error reading compressed image: the table is larger than any file");
    const long long gap = key_or(f, "THEAP", table_bytes) - table_bytes;
    const long long pcount = key_or(f, "PCOUNT", 0);
    t->heap_size = gap >= 0 && gap <= pcount ? pcount - gap : 0;
    t->heap_start = data_start + table_bytes + (gap > 0 ? gap : 0);
    if (__builtin_add_overflow(t->heap_start, t->heap_size, &t->heap_end))
        t->heap_end = LLONG_MAX;
    if (t->file_size < t->heap_end)
        t->heap_end = t->file_size > t->heap_start ? t->file_size : t->heap_start;
}

[[noreturn]] static void damaged(long long tile, const char *what)
{
    pm_error("error reading compressed image: tile %lld is damaged: %s", tile, what);
}

// Grows a buffer to hold at least size bytes; its old contents are lost.
static unsigned char *room(unsigned char **buffer, size_t *capacity, size_t size)
{
    if (size > *capacity) {
        free(*buffer);
        *buffer = (unsigned char *)malloc(size);
        if (*buffer == nullptr)
            pm_error("out of memory: cannot allocate a tile of %zu bytes", size);
        *capacity = size;
    }
    return *buffer;
}

// The count of tile (a row of the table, from 1) in column c, judged before
// anything is allocated or read by it: the tile's bytes must lie within the
// heap as the file holds it, and be no more than any coding of the tile's
// pixels takes (16 bytes a pixel is far above every compression's worst).
static long long tile_count(tiled_image *t, const tile_column &c, long long tile,
                            long long pixels)
{
    int status = 0;
    LONGLONG count = 0, offset = 0;
    CFITSIO(fits_read_descriptll)(file_of(t), c.number, tile, &count, &offset, &status);
    check_cfitsio(status);
    long long bytes = 0;
    if (count < 0 || offset < 0 || __builtin_mul_overflow(count, (long long)c.element_bytes,
                                                          &bytes))
        damaged(tile, "its descriptor is negative or too large");
    if (bytes > 16 * pixels + 4096)
        damaged(tile, "its descriptor claims more bytes than its pixels could take");
    if (bytes > t->heap_end - t->heap_start || offset > t->heap_end - t->heap_start - bytes)
        damaged(tile, "its descriptor points outside the heap");
    return count;
}

// Reads the count bytes of tile's code from c into t->tile.
static unsigned char *tile_bytes(tiled_image *t, const tile_column &c, long long tile,
                                 long long count, int type)
{
    const size_t bytes = (size_t)count * (type == TSHORT ? sizeof(short) : 1);
    unsigned char *code = room(&t->tile, &t->tile_capacity, bytes > 0 ? bytes : 1);
    int status = 0, any_null = 0;
    CFITSIO(fits_read_col)(file_of(t), type, c.number, tile, 1, count, nullptr, code, &any_null,
                  &status);
    check_cfitsio(status);
    return code;
}

// Inflates a GZIP tile's code as cfitsio does: one gzip member, to its end
// (its CRC and length checked by zlib), any bytes after it left alone.  The
// first capacity bytes go to out; the rest is counted and dropped.  Returns
// the inflated size, or -1 for a code that is not a whole gzip member or
// inflates to more than limit bytes.
static long long inflate_tile(const unsigned char *code, size_t size, unsigned char *out,
                              size_t capacity, size_t limit)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        pm_error("out of memory");
    z.next_in = const_cast<unsigned char *>(code);
    z.avail_in = (uInt)std::min(size, (size_t)UINT32_MAX);
    unsigned char drop[1 << 14];
    long long total = -1;
    for (;;) {
        const size_t written = (size_t)z.total_out;
        if (written < capacity) {
            z.next_out = out + written;
            z.avail_out = (uInt)std::min(capacity - written, (size_t)UINT32_MAX);
        } else {
            z.next_out = drop;
            z.avail_out = sizeof drop;
        }
        const int r = inflate(&z, Z_NO_FLUSH);
        if (z.total_out > limit)
            break;
        if (r == Z_STREAM_END) {
            total = (long long)z.total_out;
            break;
        }
        if (r != Z_OK) // a damaged code, or one that ends before its member does
            break;
    }
    inflateEnd(&z);
    return total;
}

// cfitsio's GZIP_2 shuffles a tile's bytes: all the first bytes of its
// samples, then all the second bytes, and so on.  Puts them back in place,
// from in to out, big-endian as the samples were.
static void unshuffle(const unsigned char *in, unsigned char *out, size_t count,
                      int sample_bytes)
{
    if (sample_bytes == 2) { // the common case, one sample at a time
        const unsigned char *high = in, *low = in + count;
        for (size_t i = 0; i < count; i++) {
            out[2 * i] = high[i];
            out[2 * i + 1] = low[i];
        }
        return;
    }
    for (size_t i = 0; i < count; i++)
        for (int b = 0; b < sample_bytes; b++)
            out[i * (size_t)sample_bytes + (size_t)b] = in[(size_t)b * count + i];
}

// Checks the tiles of a band, as cfitsio will decode them, and decodes
// them itself where the check has done the decoding's work: GZIP tiles of
// an integer image, whose inflated bytes are already the big-endian
// samples.  Returns whether the band is decoded so.
int check_band_tiles(tiled_image *t, long long first_row, long long rows,
                     long long first_plane, long long planes,
                     long long first_tile_col, long long tiles)
{
    const long long tiles_across = (t->axes[0] + t->tile_cols - 1) / t->tile_cols;
    const long long tiles_down = (t->axes[1] + t->band_rows - 1) / t->band_rows;
    const long long first_tile =
        tiles_across * (first_row / t->band_rows + tiles_down * (first_plane / t->band_planes));
    const int gzip = t->algorithm == TILE_GZIP_1 || t->algorithm == TILE_GZIP_2;
    int decoded = gzip && t->bitpix > 0 && t->bitpix <= 32;
    const size_t sb = (size_t)t->sample_bytes;
    const long long end_col = std::min(t->axes[0], (first_tile_col + tiles) * t->tile_cols);
    const size_t row_bytes = (size_t)(end_col - first_tile_col * t->tile_cols) * sb;
    for (long long x = first_tile_col; x < first_tile_col + tiles; x++) {
        const long long tile = first_tile + x + 1;
        const long long cols = std::min(t->tile_cols, t->axes[0] - x * t->tile_cols);
        const long long pixels = cols * rows * planes;
        const long long count = tile_count(t, t->columns[0], tile, pixels);
        if (count == 0) {
            // Kept in a fallback column: as it stands (cfitsio reads it at
            // its count, into a buffer of the tile's size), or gzipped
            // (which cfitsio inflates into a buffer it does not grow).
            decoded = 0;
            if (t->columns[1].number != 0) {
                if (tile_count(t, t->columns[1], tile, pixels) != pixels)
                    damaged(tile, "it does not hold its pixels");
            } else if (t->columns[2].number != 0) {
                tile_count(t, t->columns[2], tile, pixels);
            }
            continue;
        }
        switch (t->algorithm) {
        case TILE_RICE: {
            const unsigned char *code = tile_bytes(t, t->columns[0], tile, count, TBYTE);
            if (!rice_code_fits(code, (size_t)count, pixels, t->rice_block, t->rice_bytepix))
                damaged(tile, "its Rice code runs past its end");
            break;
        }
        case TILE_HCOMPRESS: {
            // cfitsio decodes all but 8- and 16-bit images with the 64-bit decoder.
            const unsigned char *code = tile_bytes(t, t->columns[0], tile, count, TBYTE);
            if (!hcompress_code_fits(code, (size_t)count, pixels,
                                     t->bitpix != 8 && t->bitpix != 16))
                pm_error("error reading compressed image: tile %lld is damaged: its "
                         "HCOMPRESS code does not hold the tile's %lld pixels", tile, pixels);
            break;
        }
        case TILE_PLIO: {
            // The list's header and last word mostly settle it: then the
            // list is not read twice (by the check and by cfitsio).
            short head[PLIO_HEAD_WORDS];
            int status = 0, any_null = 0;
            CFITSIO(fits_read_col)(file_of(t), TSHORT, t->columns[0].number, tile, 1,
                          std::min(count, PLIO_HEAD_WORDS), nullptr, head, &any_null, &status);
            check_cfitsio(status);
            short last = 0;
            if (count > 0) {
                CFITSIO(fits_read_col)(file_of(t), TSHORT, t->columns[0].number, tile, count, 1,
                              nullptr, &last, &any_null, &status);
                check_cfitsio(status);
            }
            const int settled = plio_head_fits(head, last, count, pixels);
            if (settled == 1)
                break;
            const unsigned char *list =
                settled < 0 ? tile_bytes(t, t->columns[0], tile, count, TSHORT) : nullptr;
            if (list == nullptr || !plio_code_fits((const short *)list, count, pixels))
                pm_error("error reading compressed image: tile %lld is damaged: its "
                         "PLIO list does not hold the tile's %lld pixels", tile, pixels);
            break;
        }
        case TILE_GZIP_1:
        case TILE_GZIP_2: {
            const unsigned char *code = tile_bytes(t, t->columns[0], tile, count, TBYTE);
            const size_t want = (size_t)pixels * sb;
            // Inflated in place when the tile is the band's whole width
            // and needs no unshuffling.
            unsigned char *out = nullptr;
            size_t capacity = 0;
            unsigned char *place =
                t->band + (size_t)(x - first_tile_col) * (size_t)t->tile_cols * sb;
            if (decoded && tiles == 1 && t->algorithm == TILE_GZIP_1) {
                out = place;
                capacity = want;
            } else if (decoded) {
                out = room(&t->inflated, &t->inflated_capacity, want);
                capacity = want;
            }
            const long long size =
                inflate_tile(code, (size_t)count, out, capacity, (size_t)pixels * 8);
            if (size != pixels && size != 2 * pixels && size != 4 * pixels &&
                size != 8 * pixels)
                damaged(tile, "its GZIP code does not inflate to its pixels");
            if (!decoded)
                break;
            if (size != (long long)want) {
                decoded = 0; // of a width cfitsio converts: left to it
                break;
            }
            if (out == place)
                break;
            const unsigned char *samples = out;
            if (t->algorithm == TILE_GZIP_2 && sb > 1) {
                unsigned char *in = out;
                if (tiles == 1) {
                    unshuffle(in, place, want / sb, (int)sb);
                    break;
                }
                unsigned char *both = room(&t->tile, &t->tile_capacity, want);
                unshuffle(in, both, want / sb, (int)sb);
                samples = both;
            }
            const size_t tile_row = (size_t)cols * sb;
            for (long long r = 0; r < rows * planes; r++)
                memcpy(place + (size_t)r * row_bytes, samples + (size_t)r * tile_row, tile_row);
            break;
        }
        default:
            break;
        }
    }
    return decoded;
}

long long tiled_key_or(const tiled_image *t, const char *name, long long fallback)
{
    return key_or(file_of(t), name, fallback);
}
