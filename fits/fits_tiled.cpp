// Reading tile-compressed images through cfitsio, a band of tiles at a time.
#include "fits_tiled.h"

#include "cfitsio_calls.h"

#include "fits_hdu.h"
#include "imagelib.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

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

// An integer keyword of the table header, or fallback when it is absent.
static long long key_or(fitsfile *f, const char *name, long long fallback)
{
    int status = 0;
    LONGLONG value = 0;
    fits_read_key(f, TLONGLONG, name, &value, nullptr, &status);
    if (status == KEY_NO_EXIST) {
        fits_clear_errmsg();
        return fallback;
    }
    check(status);
    return value;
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
    int ztile[9], has_ztile[9];      // ZTILE1..9
    char zname[9][FITS_CARD_SIZE + 1]; // ZNAME1..9, as written
    int zval[9], has_zval[9];        // ZVAL1..9
};

static void match_z_card(const char *card, z_cards *z)
{
    const char *value = match_keyword(card, "ZBITPIX");
    if (value != nullptr && pm_scan_int(value, &z->zbitpix))
        z->has_zbitpix = 1;
    value = match_keyword(card, "ZNAXIS");
    if (value != nullptr && pm_scan_int(value, &z->znaxis))
        z->has_znaxis = 1;
    char keyword[16];
    for (int n = 1; n <= 9; n++) {
        snprintf(keyword, sizeof keyword, "ZTILE%d", n);
        value = match_keyword(card, keyword);
        if (value != nullptr && pm_scan_int(value, &z->ztile[n - 1]))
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

[[noreturn]] static void impossible(const char *keyword, int value)
{
    pm_error("error reading compressed image: impossible %s %d", keyword, value);
}

static void check_z_cards(const z_cards *z)
{
    const int b = z->zbitpix;
    if (z->has_zbitpix && b != 8 && b != 16 && b != 32 && b != 64 && b != -32 && b != -64)
        impossible("ZBITPIX", b);
    if (z->has_znaxis && (z->znaxis < 0 || z->znaxis > 6))
        impossible("ZNAXIS", z->znaxis);
    char keyword[16];
    for (int n = 1; n <= 9; n++) {
        snprintf(keyword, sizeof keyword, "ZTILE%d", n);
        if (z->has_ztile[n - 1] && z->ztile[n - 1] < 1)
            impossible(keyword, z->ztile[n - 1]);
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
        do {
            for (int i = 0; i < FITS_CARDS_PER_BLOCK; i++) {
                if (!read_card_if_any(in, card))
                    return;
                match_layout_card(card, first, &layout);
                match_z_card(card, &z);
                if (strncmp(card, "END ", 4) == 0)
                    seen_end = 1;
                first = 0;
            }
        } while (!seen_end);
        if (layout.zimage)
            check_z_cards(&z);
        const int64_t size = fits_data_size(&layout);
        if (size < 0 || !skip_fits_bytes(in, size))
            return;
    }
}

// cfitsio's Rice and HCOMPRESS decoders trust the tile's bytes: a damaged
// Rice tile makes it read past the tile's end (far past it through a run of
// zero bytes), and an HCOMPRESS tile that claims more pixels than the tile
// has makes it write past its buffer.  Tiles of those two are checked
// first.  What is needed for that: the compression, the column, the Rice
// parameters (cfitsio's defaults when absent), the tile width and the heap.
static void set_up_tile_checks(tiled_image *t)
{
    fitsfile *f = file_of(t);
    int status = 0;
    char type[FLEN_VALUE] = "";
    fits_read_key(f, TSTRING, "ZCMPTYPE", type, nullptr, &status);
    check(status);
    if (strcmp(type, "RICE_1") == 0 || strcmp(type, "RICE_ONE") == 0)
        t->tile_check = TILE_CHECK_RICE;
    else if (strcmp(type, "HCOMPRESS_1") == 0)
        t->tile_check = TILE_CHECK_HCOMPRESS;
    else
        return;
    char column[] = "COMPRESSED_DATA";
    fits_get_colnum(f, CASESEN, column, &t->data_column, &status);
    check(status);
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
    t->heap_size = key_or(f, "PCOUNT", 0);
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

// Whether an HCOMPRESS tile's code claims the tile's pixels: it begins
// with two magic bytes and the tile's two sizes (32 bits each, big-endian),
// and is at least as long as its fixed header (25 bytes).
static int hcompress_code_fits(const unsigned char *c, size_t size, long long pixels)
{
    const size_t HEADER_BYTES = 25;
    if (size < HEADER_BYTES)
        return 1; // too short to be read: cfitsio refuses it itself
    const int32_t nx = (int32_t)((uint32_t)c[2] << 24 | (uint32_t)c[3] << 16 |
                                 (uint32_t)c[4] << 8 | c[5]);
    const int32_t ny = (int32_t)((uint32_t)c[6] << 24 | (uint32_t)c[7] << 16 |
                                 (uint32_t)c[8] << 8 | c[9]);
    return nx >= 0 && ny >= 0 && (long long)nx * ny == pixels;
}

// Checks the tiles of the band holding rows [first_row, first_row + rows)
// of planes [first_plane, first_plane + planes), as cfitsio will decode
// them.  A tile whose COMPRESSED_DATA is empty is kept in a fallback
// column (GZIP_COMPRESSED_DATA or UNCOMPRESSED_DATA): nothing to check.
static void check_band_tiles(tiled_image *t, long long first_row, long long rows,
                             long long first_plane, long long planes)
{
    if (t->tile_check == 0)
        return;
    fitsfile *f = file_of(t);
    const long long tiles_across = (t->axes[0] + t->tile_cols - 1) / t->tile_cols;
    const long long tiles_down = (t->axes[1] + t->band_rows - 1) / t->band_rows;
    const long long first_tile =
        tiles_across * (first_row / t->band_rows + tiles_down * (first_plane / t->band_planes));
    for (long long x = 0; x < tiles_across; x++) {
        const long long row = first_tile + x + 1;
        const long long cols = std::min(t->tile_cols, t->axes[0] - x * t->tile_cols);
        const long long pixels = cols * rows * planes;
        int status = 0;
        LONGLONG length = 0, offset = 0;
        fits_read_descriptll(f, t->data_column, row, &length, &offset, &status);
        check(status);
        if (length == 0)
            continue;
        if (length < 0 || length > t->heap_size)
            pm_error("error reading compressed image: tile %lld is damaged: it is longer "
                     "than the heap", row);
        if ((size_t)length > t->tile_capacity) {
            free(t->tile);
            t->tile = (unsigned char *)malloc((size_t)length);
            if (t->tile == nullptr)
                pm_error("out of memory: cannot allocate a tile of %lld bytes", length);
            t->tile_capacity = (size_t)length;
        }
        int any_null = 0;
        fits_read_col(f, TBYTE, t->data_column, row, 1, length, nullptr, t->tile, &any_null,
                      &status);
        check(status);
        if (t->tile_check == TILE_CHECK_RICE &&
            !rice_code_fits(t->tile, (size_t)length, pixels, t->rice_block, t->rice_bytepix))
            pm_error("error reading compressed image: tile %lld is damaged: its Rice code "
                     "runs past its end", row);
        if (t->tile_check == TILE_CHECK_HCOMPRESS &&
            !hcompress_code_fits(t->tile, (size_t)length, pixels))
            pm_error("error reading compressed image: tile %lld is damaged: its HCOMPRESS "
                     "code does not hold the tile's %lld pixels", row, pixels);
    }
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

    // Integer images: the stored integers, with no BSCALE or BZERO applied.
    if (t->bitpix > 0) {
        fits_set_bscale(f, 1.0, 0.0, &status);
        check(status);
    }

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
        (t->band = (unsigned char *)malloc(size)) == nullptr)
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
    // undefined value.
    const long long none = std::numeric_limits<long long>::min();
    const long long value = key_or(f, "BLANK", none);
    if (value != none) {
        *has_blank = 1;
        *blank = value;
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
    check_band_tiles(t, first_row, rows, first_plane, planes);
    int status = 0;
    int any_null = 0;
    fits_read_subset(file_of(t), datatype, first, last, step, null_value, t->band,
                     &any_null, &status);
    check(status);
    to_big_endian(t->band, (size_t)(t->axes[0] * rows * planes), t->sample_bytes);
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
    t->file = nullptr;
    t->band = nullptr;
    t->tile = nullptr;
    t->tile_capacity = 0;
    t->held_row = -1;
}
