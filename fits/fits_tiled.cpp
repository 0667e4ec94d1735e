// Reading tile-compressed images through cfitsio, a band of tiles at a time.
#include "fits_tiled.h"

#include "cfitsio_calls.h"

#include "fits_hdu.h"
#include "tile_checks.h"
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

// The line for a cfitsio failure: cfitsio's name for the status, then,
// after " - ", the oldest message on its error stack (the one nearest the
// fault) when it says more than the name; a message ending in a colon is
// completed by the next one ("Unknown image compression type: FOO").  A
// status cfitsio has no name for (a decoder's own code) is given by its
// number.  The stack is cleared.
[[noreturn]] static void cfitsio_error(int status)
{
    char text[2 * FLEN_STATUS];
    fits_get_errstatus(status, text);
    if (status == OVERFLOW_ERR) // a code of its own, which it gives no name
        snprintf(text, sizeof text, "overflow during datatype conversion");
    else if (strcmp(text, "unknown error status") == 0 ||
             strcmp(text, "non-CFITSIO program error") == 0)
        snprintf(text, sizeof text, "decoder status %d", status);
    char detail[2 * FLEN_ERRMSG] = "";
    fits_read_errmsg(detail);
    size_t len = strlen(detail);
    while (len > 0 && detail[len - 1] == ' ')
        detail[--len] = '\0';
    char next[FLEN_ERRMSG] = "";
    if (len > 0 && detail[len - 1] == ':' && fits_read_errmsg(next))
        snprintf(detail + len, sizeof detail - len, " %s", next);
    fits_clear_errmsg();
    if (detail[0] == '\0' || strstr(text, detail) != nullptr)
        pm_error("error reading compressed image: %s", text);
    pm_error("error reading compressed image: %s - %s", text, detail);
}

static void check(int status)
{
    if (status != 0)
        cfitsio_error(status);
}

// Whether a keyword is one of those that give an HDU's structure.  cfitsio reads them in every header on its way to the HDU
// it opens, and on a value that is no number it goes on with one it never
// set: memory of any size is allocated by it.
static int gives_structure(const char *keyword)
{
    static const char *const names[] = {"BITPIX", "NAXIS", "PCOUNT", "GCOUNT", "TFIELDS",
                                        "THEAP"};
    for (const char *name : names)
        if (strcmp(keyword, name) == 0)
            return 1;
    return strncmp(keyword, "NAXIS", 5) == 0 && keyword[5] >= '1' && keyword[5] <= '9' &&
           (keyword[6] == '\0' || (keyword[6] >= '0' && keyword[6] <= '9' && keyword[7] == '\0'));
}

// An integer value as written, however large: held at the ends of the
// 64-bit range when beyond it, so that it is refused as it stands and never
// read as a smaller number.
static int scan_wide(const char *text, long long *value)
{
    while (*text == ' ')
        text++;
    const int negative = *text == '-';
    if (*text == '+' || *text == '-')
        text++;
    if (*text < '0' || *text > '9')
        return 0;
    long long v = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        if (__builtin_mul_overflow(v, 10LL, &v) || __builtin_add_overflow(v, *text - '0', &v))
            v = LLONG_MAX;
    *value = negative ? -v : v;
    return 1;
}

// Whether a value is a number and nothing else but spaces and a comment.
// cfitsio converts the value of every integer keyword it reads with a
// function that overflows its message buffer (and so aborts the run) when
// a value of more than 28 characters is no number: each such value is
// refused before cfitsio reads the header.
static int is_number_value(const char *value)
{
    const size_t n = pm_number_length(value);
    if (n == 0)
        return 0;
    value += n;
    while (*value == ' ')
        value++;
    return *value == '\0' || *value == '/';
}

// The value of a keyword of the table header as written, into value, or 0
// when it is absent.  Read as text: cfitsio's conversion is the one above.
static int key_text(fitsfile *f, const char *name, char value[FLEN_VALUE])
{
    int status = 0;
    char keyword[FLEN_KEYWORD];
    snprintf(keyword, sizeof keyword, "%s", name);
    fits_read_keyword(f, keyword, value, nullptr, &status);
    if (status == KEY_NO_EXIST) {
        fits_clear_errmsg();
        return 0;
    }
    check(status);
    return 1;
}

// An integer keyword of the table header, or fallback when it is absent; a
// value that is not a whole number ends the run.
static long long key_or(fitsfile *f, const char *name, long long fallback)
{
    char value[FLEN_VALUE];
    if (!key_text(f, name, value))
        return fallback;
    double v = 0;
    if (!is_number_value(value) || !pm_scan_double(value, &v) || v != std::floor(v) ||
        !(std::fabs(v) < 9.2e18))
        pm_error("error reading compressed image: %s is not a whole number", name);
    long long whole = 0;
    if (scan_wide(value, &whole) && pm_number_length(value) == strspn(value, " +-0123456789"))
        return whole; // exactly, where a double would round
    return (long long)v;
}

// cfitsio trusts some compression keywords while it reads a header: it
// divides by the tile sizes and the Rice block size, loops over the bits of
// ZBITPIX, and decodes with BYTEPIX bytes per pixel, so an impossible value
// there crashes it or makes it hang before it can report anything.  Such
// values are refused first, in every tile-compressed HDU up to hdu (cfitsio
// reads each header on its way).  Anything else is left to cfitsio.
struct z_cards {
    int zbitpix, has_zbitpix;
    int znaxis, has_znaxis;
    long long znaxisn[9]; // ZNAXIS1..9
    int has_znaxisn[9];
    long long ztile[9];   // ZTILE1..9
    int has_ztile[9];
    char zname[9][FITS_CARD_SIZE + 1]; // ZNAME1..9, as written
    int zval[9], has_zval[9];        // ZVAL1..9
    char not_a_number[9];           // the first integer keyword whose value is no number
    char structure_not_a_number[9]; // the same among the structure's
    long long tfields;
    int has_tfields;
};

// Whether a keyword is one of the integer keywords cfitsio reads from a
// tile-compressed image's header (besides the table's own structure).
static int read_as_integer_by_cfitsio(const char *keyword)
{
    static const char *const names[] = {"ZBITPIX", "ZNAXIS", "ZDITHER0", "ZBLANK", "BLANK"};
    for (const char *name : names)
        if (strcmp(keyword, name) == 0)
            return 1;
    static const char *const numbered[] = {"ZNAXIS", "ZTILE", "ZVAL"};
    for (const char *stem : numbered) {
        const size_t n = strlen(stem);
        if (strncmp(keyword, stem, n) == 0 && keyword[n] >= '1' && keyword[n] <= '9' &&
            keyword[n + 1] == '\0')
            return 1;
    }
    return 0;
}

static void match_z_card(const char *card, z_cards *z)
{
    // The first keyword of each kind whose value is no number.
    char name[9];
    snprintf(name, sizeof name, "%.8s", card);
    name[strcspn(name, " ")] = '\0';
    const char *written = match_keyword(card, name);
    if (written != nullptr && !is_number_value(written)) {
        if (z->not_a_number[0] == '\0' && read_as_integer_by_cfitsio(name))
            snprintf(z->not_a_number, sizeof z->not_a_number, "%s", name);
        if (z->structure_not_a_number[0] == '\0' && gives_structure(name))
            snprintf(z->structure_not_a_number, sizeof z->structure_not_a_number, "%s", name);
    }
    if (const char *tfields = match_keyword(card, "TFIELDS"))
        z->has_tfields = scan_wide(tfields, &z->tfields);
    const char *value = match_keyword(card, "ZBITPIX");
    if (value != nullptr && pm_scan_int(value, &z->zbitpix))
        z->has_zbitpix = 1;
    value = match_keyword(card, "ZNAXIS");
    if (value != nullptr && pm_scan_int(value, &z->znaxis))
        z->has_znaxis = 1;
    char keyword[16];
    for (int n = 1; n <= 9; n++) {
        snprintf(keyword, sizeof keyword, "ZNAXIS%d", n);
        value = match_keyword(card, keyword);
        if (value != nullptr && scan_wide(value, &z->znaxisn[n - 1]))
            z->has_znaxisn[n - 1] = 1;
        snprintf(keyword, sizeof keyword, "ZTILE%d", n);
        value = match_keyword(card, keyword);
        if (value != nullptr && scan_wide(value, &z->ztile[n - 1]))
            z->has_ztile[n - 1] = 1;
        snprintf(keyword, sizeof keyword, "ZVAL%d", n);
        value = match_keyword(card, keyword);
        if (value != nullptr && pm_scan_int(value, &z->zval[n - 1]))
            z->has_zval[n - 1] = 1;
        snprintf(keyword, sizeof keyword, "ZNAME%d", n);
        value = match_keyword(card, keyword);
        if (value != nullptr)
            snprintf(z->zname[n - 1], sizeof z->zname[n - 1], "%s", value);
    }
}

[[noreturn]] static void impossible(const char *keyword, long long value)
{
    pm_error("error reading compressed image: impossible %s %lld", keyword, value);
}

// Sizes are held to 32 bits (cfitsio counts a tile's pixels in an int), and
// so is a tile's pixel count: the tile's sizes, each at most the image's.
static void check_z_cards(const z_cards *z)
{
    if (z->not_a_number[0] != '\0')
        pm_error("error reading compressed image: %s is not a number", z->not_a_number);

    const int b = z->zbitpix;
    if (z->has_zbitpix && b != 8 && b != 16 && b != 32 && b != 64 && b != -32 && b != -64)
        impossible("ZBITPIX", b);
    if (z->has_znaxis && (z->znaxis < 0 || z->znaxis > 6))
        impossible("ZNAXIS", z->znaxis);
    char keyword[16];
    long long tile_pixels = 1;
    for (int n = 1; n <= 9; n++) {
        snprintf(keyword, sizeof keyword, "ZNAXIS%d", n);
        const long long axis = z->znaxisn[n - 1];
        if (z->has_znaxisn[n - 1] && (axis < 0 || axis > INT32_MAX))
            impossible(keyword, axis);
        snprintf(keyword, sizeof keyword, "ZTILE%d", n);
        const long long tile = z->ztile[n - 1];
        if (z->has_ztile[n - 1] && (tile < 1 || tile > INT32_MAX))
            impossible(keyword, tile);
        if (z->has_znaxis && n <= z->znaxis && z->has_znaxisn[n - 1]) {
            const long long across = z->has_ztile[n - 1] ? tile : n == 1 ? axis : 1;
            tile_pixels *= std::min(across, axis);
            if (tile_pixels > INT32_MAX)
                pm_error("error reading compressed image: tiles of more than %d pixels "
                         "cannot be decoded", INT32_MAX);
        }
        if (!z->has_zval[n - 1])
            continue;
        const int v = z->zval[n - 1];
        if (strstr(z->zname[n - 1], "'BLOCKSIZE") != nullptr && v < 1)
            impossible("BLOCKSIZE", v);
        if (strstr(z->zname[n - 1], "'BYTEPIX") != nullptr && v != 1 && v != 2 && v != 4 &&
            v != 8)
            impossible("BYTEPIX", v);
    }
}

// Reads the headers of HDUs 0 to hdu from in, checking the compression
// keywords of each tile-compressed one.  Stops quietly where the input
// ends or an HDU cannot be sized: cfitsio reports that itself.
static void check_compression_keywords(FILE *in, int hdu)
{
    for (int k = 0; k <= hdu; k++) {
        fits_hdu_layout layout;
        memset(&layout, 0, sizeof layout);
        layout.gcount = 1;
        z_cards z;
        memset(&z, 0, sizeof z);
        char card[FITS_CARD_SIZE + 1];
        int seen_end = 0;
        int first = 1;
        // A header without END is read no further than the header reader
        // reads one.
        for (int blocks = 0; !seen_end; blocks++) {
            if (blocks == FITS_HEADER_BLOCKS_MAX)
                return;
            for (int i = 0; i < FITS_CARDS_PER_BLOCK; i++) {
                if (!read_card_if_any(in, card))
                    return;
                match_layout_card(card, first, &layout);
                match_z_card(card, &z);
                if (strncmp(card, "END ", 4) == 0)
                    seen_end = 1;
                first = 0;
            }
        }
        if (z.structure_not_a_number[0] != '\0')
            pm_error("error reading compressed image: %s is not a number",
                     z.structure_not_a_number);
        // A table has at most 999 columns; cfitsio allocates and reads
        // what TFIELDS says as it reads the header.
        if (z.has_tfields && (z.tfields < 0 || z.tfields > 999))
            impossible("TFIELDS", z.tfields);
        if (layout.zimage)
            check_z_cards(&z);
        const int64_t size = fits_data_size(&layout);
        if (size < 0 || !skip_fits_bytes(in, size))
            return;
    }
}

// cfitsio trusts a tile's bytes and its descriptor: it allocates what the
// descriptor's count says before reading, a damaged Rice or HCOMPRESS code
// makes it read past the code's end, a GZIP code cut short makes it grow its
// buffer without end, a PLIO list names its own length, and a tile kept
// uncompressed is read at its count into a buffer of the tile's size.  So
// every tile is looked at first.  What that needs: the compression, the
// three columns a tile can be kept in, the Rice parameters (cfitsio's
// defaults when absent), the tile width and where the heap lies.
static tile_column column_named(fitsfile *f, const char *name)
{
    tile_column c = {0, 0};
    int status = 0;
    char text[FLEN_VALUE];
    snprintf(text, sizeof text, "%s", name);
    fits_get_colnum(f, CASESEN, text, &c.number, &status);
    if (status == COL_NOT_FOUND) {
        fits_clear_errmsg();
        c.number = 0;
        return c;
    }
    check(status);
    int type = 0;
    LONGLONG repeat = 0, width = 0;
    fits_get_coltypell(f, c.number, &type, &repeat, &width, &status);
    check(status);
    c.element_bytes = (int)width;
    // Only arrays in the heap ('P' or 'Q' columns, a negative type) hold tiles.
    if (type >= 0 || width < 1 || width > 16)
        pm_error("error reading compressed image: the %s column is not an array of numbers",
                 name);
    return c;
}

static void set_up_tile_checks(tiled_image *t)
{
    fitsfile *f = file_of(t);
    int status = 0;
    char type[FLEN_VALUE] = "";
    fits_read_key(f, TSTRING, "ZCMPTYPE", type, nullptr, &status);
    check(status);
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
        fits_read_key(f, TSTRING, keyword, name, nullptr, &status);
        if (status == KEY_NO_EXIST) {
            fits_clear_errmsg();
            break;
        }
        check(status);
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
    fits_get_hduaddrll(f, &header_start, &data_start, &data_end, &status);
    check(status);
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
    fits_read_descriptll(file_of(t), c.number, tile, &count, &offset, &status);
    check(status);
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
    fits_read_col(file_of(t), type, c.number, tile, 1, count, nullptr, code, &any_null,
                  &status);
    check(status);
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

// Checks the tiles of the band holding rows [first_row, first_row + rows)
// of planes [first_plane, first_plane + planes), as cfitsio will decode
// them, and decodes them itself where the check has done the decoding's
// work: GZIP tiles of an integer image, whose inflated bytes are already the
// big-endian samples.  Returns whether the band is decoded so.
static int check_band_tiles(tiled_image *t, long long first_row, long long rows,
                            long long first_plane, long long planes)
{
    const long long tiles_across = (t->axes[0] + t->tile_cols - 1) / t->tile_cols;
    const long long tiles_down = (t->axes[1] + t->band_rows - 1) / t->band_rows;
    const long long first_tile =
        tiles_across * (first_row / t->band_rows + tiles_down * (first_plane / t->band_planes));
    const int gzip = t->algorithm == TILE_GZIP_1 || t->algorithm == TILE_GZIP_2;
    int decoded = gzip && t->bitpix > 0 && t->bitpix <= 32;
    const size_t sb = (size_t)t->sample_bytes;
    const size_t row_bytes = (size_t)t->axes[0] * sb;
    for (long long x = 0; x < tiles_across; x++) {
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
            fits_read_col(file_of(t), TSHORT, t->columns[0].number, tile, 1,
                          std::min(count, PLIO_HEAD_WORDS), nullptr, head, &any_null, &status);
            check(status);
            short last = 0;
            if (count > 0) {
                fits_read_col(file_of(t), TSHORT, t->columns[0].number, tile, count, 1,
                              nullptr, &last, &any_null, &status);
                check(status);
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
            unsigned char *place = t->band + (size_t)x * (size_t)t->tile_cols * sb;
            if (decoded && tiles_across == 1 && t->algorithm == TILE_GZIP_1) {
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
                if (tiles_across == 1) {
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

static void set_up(tiled_image *t, int hdu)
{
    fitsfile *f = file_of(t);
    int status = 0;
    int type = 0;
    fits_movabs_hdu(f, hdu + 1, &type, &status);
    check(status);
    // cfitsio presents a compressed image as an image HDU.
    if (!fits_is_compressed_image(f, &status))
        pm_error("error reading compressed image: HDU %d is not a "
                 "tile-compressed image", hdu);
    fits_get_img_type(f, &t->bitpix, &status);
    fits_get_img_dim(f, &t->naxis, &status);
    check(status);

    LONGLONG axes[3] = {1, 1, 1};
    fits_get_img_sizell(f, t->naxis < 3 ? t->naxis : 3, axes, &status);
    check(status);
    for (int i = 0; i < 3; i++)
        t->axes[i] = i < t->naxis ? axes[i] : 1;
    t->sample_bytes = abs(t->bitpix) / 8;

    // The stored values, with no BSCALE or BZERO applied: the caller applies
    // them, once, as for a plain file.  (cfitsio would apply them to a
    // quantized float image's values, on top of the tile's own scaling.)
    fits_set_bscale(f, 1.0, 0.0, &status);
    check(status);

    // A band is one row of tiles, in full (the tile sizes were checked to
    // be at least 1 before cfitsio read them), within the image.
    const long long tile_rows = key_or(f, "ZTILE2", 1);
    const long long tile_planes = key_or(f, "ZTILE3", 1);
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

static void reset(tiled_image *t)
{
    memset(t, 0, sizeof *t);
    t->held_row = -1;
    fits_clear_errmsg();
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
    fits_open_diskfile(&f, path, READONLY, &status);
    check(status);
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
    fits_open_memfile(&f, "memory", READONLY, &t->memory, &t->memory_size, 0,
                      nullptr, &status);
    check(status);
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
    fits_get_hdrspace(f, &cards, nullptr, &status);
    check(status);
    char card[FLEN_CARD];
    for (int i = 1; i <= cards; i++) {
        fits_read_record(f, i, card, &status);
        check(status);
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

// Decodes the band of tiles holding row (from 0) of plane (from 0).
static void decode_band(tiled_image *t, long long plane, long long row)
{
    const long long first_row = row / t->band_rows * t->band_rows;
    const long long first_plane = plane / t->band_planes * t->band_planes;
    const long long rows = std::min(t->band_rows, t->axes[1] - first_row);
    const long long planes = std::min(t->band_planes, t->axes[2] - first_plane);

    // Axes past the third (which the caller does not see) are read at 1.
    long first[9], last[9], step[9];
    for (int i = 0; i < 9; i++)
        first[i] = last[i] = step[i] = 1;
    last[0] = (long)t->axes[0];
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
        impossible("ZBITPIX", t->bitpix);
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
    if (!check_band_tiles(t, first_row, rows, first_plane, planes)) {
        int status = 0;
        int any_null = 0;
        fits_read_subset(file_of(t), datatype, first, last, step, null_value, t->band,
                         &any_null, &status);
        check(status);
        to_big_endian(t->band, (size_t)(t->axes[0] * rows * planes), t->sample_bytes);
    }
    t->held_row = first_row;
    t->held_rows = rows;
    t->held_plane = first_plane;
    t->held_planes = planes;
}

void tiled_read_rows(tiled_image *t, long long plane, long long row,
                     long long count, unsigned char *bytes)
{
    // An image with an axis of no samples (the band is then never made)
    // holds no rows at all.
    if (plane < 1 || plane > t->axes[2] || row < 0 || count < 0 ||
        count > t->axes[1] - row || (count > 0 && t->band == nullptr))
        pm_error("rows %lld to %lld of plane %lld are not in the compressed image",
                 row, row + count, plane);
    const size_t row_bytes = (size_t)t->axes[0] * (size_t)t->sample_bytes;
    const long long p = plane - 1;
    while (count > 0) {
        if (t->held_row < 0 || row < t->held_row ||
            row >= t->held_row + t->held_rows || p < t->held_plane ||
            p >= t->held_plane + t->held_planes)
            decode_band(t, p, row);
        const long long n = std::min(count, t->held_row + t->held_rows - row);
        const size_t offset =
            (size_t)((p - t->held_plane) * t->held_rows + (row - t->held_row)) * row_bytes;
        memcpy(bytes, t->band + offset, (size_t)n * row_bytes);
        bytes += (size_t)n * row_bytes;
        row += n;
        count -= n;
    }
}

void tiled_close(tiled_image *t)
{
    int status = 0;
    if (t->file != nullptr)
        fits_close_file(file_of(t), &status);
    fits_clear_errmsg();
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
