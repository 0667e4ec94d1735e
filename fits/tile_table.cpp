// The table of a tile-compressed image, read from its header cards and
// judged before any tile is read.
#include "tile_table.h"

#include "fits_header.h"
#include "imagelib.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

static const char PREFIX[] = "error reading compressed image: ";

void impossible_keyword(const char *keyword, long long value)
{
    pm_error("%simpossible %s %lld", PREFIX, keyword, value);
}

// The header's cards, looked up by keyword.
struct table_cards {
    const char *cards;
    size_t count;
};

// The value text of the first card of keyword (after its "="), or nullptr
// when the header has none.  card holds the card while the text is used.
static const char *card_value(const table_cards *h, const char *keyword,
                              char card[FITS_CARD_SIZE + 1])
{
    for (size_t i = 0; i < h->count; i++) {
        memcpy(card, h->cards + i * FITS_CARD_SIZE, FITS_CARD_SIZE);
        card[FITS_CARD_SIZE] = '\0';
        if (const char *value = match_keyword(card, keyword))
            return value;
    }
    return nullptr;
}

// Whether value is a number and nothing else but blanks and a comment.
static int is_number_value(const char *value)
{
    // A header holds printable characters only: a newline or a control
    // byte around a number is damage, not a blank.
    for (const char *c = value; *c != '\0'; c++)
        if (*c < ' ' || *c > '~')
            return 0;
    const size_t n = pm_number_length(value);
    if (n == 0)
        return 0;
    value += n;
    while (*value == ' ')
        value++;
    return *value == '\0' || *value == '/';
}

// A whole number as written, exactly, within 64 bits: the end of the run
// with "NAME is not a whole number" for anything else, beyond 64 bits
// held at LLONG_MAX (or LLONG_MIN) so that it is refused as too large.
static long long whole_value(const char *name, const char *value)
{
    double v = 0;
    if (!is_number_value(value) || !pm_scan_double(value, &v) || v != std::floor(v))
        pm_error("%s%s is not a whole number", PREFIX, name);
    while (*value == ' ')
        value++;
    const int negative = *value == '-';
    if (*value == '+' || *value == '-')
        value++;
    // Written as plain digits, the value is taken digit by digit, exactly;
    // otherwise (1.0E3, 1D3) through the double, which is whole.
    if (strspn(value, "0123456789") != pm_number_length(value)) {
        if (!(std::fabs(v) < 9.2e18))
            return v < 0 ? LLONG_MIN : LLONG_MAX;
        return (long long)v;
    }
    unsigned long long u = 0;
    for (; *value >= '0' && *value <= '9'; value++) {
        if (u > (ULLONG_MAX - 9) / 10) {
            u = ULLONG_MAX;
            break;
        }
        u = u * 10 + (unsigned)(*value - '0');
    }
    if (negative)
        return u > (unsigned long long)LLONG_MAX ? LLONG_MIN : -(long long)u;
    return u > (unsigned long long)LLONG_MAX ? LLONG_MAX : (long long)u;
}

// An integer keyword, or fallback when absent.
static long long integer_or(const table_cards *h, const char *keyword, long long fallback)
{
    char card[FITS_CARD_SIZE + 1];
    const char *value = card_value(h, keyword, card);
    return value == nullptr ? fallback : whole_value(keyword, value);
}

// An integer keyword the table cannot do without.
static long long required_integer(const table_cards *h, const char *keyword)
{
    char card[FITS_CARD_SIZE + 1];
    const char *value = card_value(h, keyword, card);
    if (value == nullptr)
        pm_error("%s%s is missing", PREFIX, keyword);
    return whole_value(keyword, value);
}

// A real keyword: 1 with its value, 0 when absent; a value that is no
// finite number ends the run.
static int real_value(const table_cards *h, const char *keyword, double *v)
{
    char card[FITS_CARD_SIZE + 1];
    const char *value = card_value(h, keyword, card);
    if (value == nullptr)
        return 0;
    if (!is_number_value(value) || !pm_scan_double(value, v) || !std::isfinite(*v))
        pm_error("%s%s is not a number", PREFIX, keyword);
    return 1;
}

// A string keyword, its trailing blanks dropped, into text (which holds
// FITS_CARD_SIZE + 1 characters): 1, or 0 when absent.  A value that is no
// string ends the run.
static int string_value(const table_cards *h, const char *keyword, char *text)
{
    char card[FITS_CARD_SIZE + 1];
    const char *value = card_value(h, keyword, card);
    if (value == nullptr)
        return 0;
    while (*value == ' ')
        value++;
    if (*value != '\'')
        pm_error("%s%s is not a string", PREFIX, keyword);
    size_t n = 0;
    for (value++;; value++) {
        if (*value == '\0')
            pm_error("%s%s is not a string", PREFIX, keyword);
        if (*value == '\'') {
            if (value[1] != '\'')
                break;
            value++; // a quote written twice is one quote
        }
        text[n++] = *value;
    }
    while (n > 0 && text[n - 1] == ' ')
        n--;
    text[n] = '\0';
    return 1;
}

// A column's format, "rT" or "rPT(max)" / "rQT(max)": fills the field's
// kind and returns the bytes it takes in a row.
static int64_t read_format(const char *format_keyword, const char *format, tile_field *f)
{
    const char *p = format;
    long long repeat = 1;
    if (*p >= '0' && *p <= '9') {
        repeat = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            repeat = repeat * 10 + (*p - '0');
            if (repeat > INT32_MAX)
                pm_error("%s%s is not a column format", PREFIX, format_keyword);
        }
    }
    f->array = 0;
    if (*p == 'P' || *p == 'Q')
        f->array = *p++;
    const char type = *p++;
    int bytes;
    switch (type) {
    case 'L': case 'X': case 'B': case 'A': bytes = 1; break;
    case 'I': bytes = 2; break;
    case 'J': case 'E': bytes = 4; break;
    case 'K': case 'D': case 'C': bytes = 8; break;
    case 'M': bytes = 16; break;
    default:
        pm_error("%s%s is not a column format", PREFIX, format_keyword);
    }
    f->type = type;
    f->element_bytes = bytes;
    if (f->array != 0) {
        // The largest count may follow in parentheses; it bounds nothing here.
        if (*p == '(') {
            p += 1 + strspn(p + 1, "0123456789");
            if (*p++ != ')')
                pm_error("%s%s is not a column format", PREFIX, format_keyword);
        }
        if (*p != '\0' || repeat > 1)
            pm_error("%s%s is not a column format", PREFIX, format_keyword);
        return repeat * (f->array == 'P' ? 8 : 16);
    }
    // A character column's width may be followed by more of its own.
    if (type != 'A' && *p != '\0')
        pm_error("%s%s is not a column format", PREFIX, format_keyword);
    return type == 'X' ? (repeat + 7) / 8 : repeat * bytes;
}

// The table's columns: each of the named ones found, its place in a row.
static void read_columns(const table_cards *h, tile_table *t)
{
    const long long fields = required_integer(h, "TFIELDS");
    if (fields < 0 || fields > 999)
        impossible_keyword("TFIELDS", fields);
    struct named {
        const char *name;
        tile_field *field;
    } const wanted[] = {{"COMPRESSED_DATA", &t->compressed},
                        {"UNCOMPRESSED_DATA", &t->uncompressed},
                        {"GZIP_COMPRESSED_DATA", &t->gzipped},
                        {"ZSCALE", &t->zscale_column},
                        {"ZZERO", &t->zzero_column},
                        {"ZBLANK", &t->zblank_column}};
    int64_t offset = 0;
    for (int n = 1; n <= fields; n++) {
        char keyword[24], name[FITS_CARD_SIZE + 1], format[FITS_CARD_SIZE + 1];
        snprintf(keyword, sizeof keyword, "TFORM%d", n);
        if (!string_value(h, keyword, format))
            pm_error("%s%s is missing", PREFIX, keyword);
        tile_field f = {};
        f.number = n;
        f.offset = offset;
        const int64_t bytes = read_format(keyword, format, &f);
        if (__builtin_add_overflow(offset, bytes, &offset) || offset > t->row_bytes)
            pm_error("%sthe columns do not fit in a row of %lld bytes (NAXIS1)", PREFIX,
                     (long long)t->row_bytes);
        snprintf(keyword, sizeof keyword, "TTYPE%d", n);
        if (!string_value(h, keyword, name))
            continue;
        if (strcmp(name, "NULL_PIXEL_MASK") == 0)
            pm_error("%sthe NULL_PIXEL_MASK column (a lossy image's mask of undefined "
                     "pixels) is not read", PREFIX);
        // The names are matched without regard to case, as the convention's
        // readers match them; the first column of a name counts.
        for (const named &w : wanted) {
            if (strcasecmp(name, w.name) != 0 || w.field->number != 0)
                continue;
            if (bytes == 0)
                pm_error("%sthe %s column holds nothing", PREFIX, w.name);
            *w.field = f;
        }
    }
}

// Whether a column holds arrays of the element type.
static int holds_arrays_of(const tile_field *f, const char *types)
{
    return f->number != 0 && f->array != 0 && strchr(types, f->type) != nullptr;
}

// Whether a column holds one number a row.
static int holds_numbers(const tile_field *f)
{
    return f->array == 0 && strchr("BIJKED", f->type) != nullptr;
}

static void read_compression(const table_cards *h, tile_table *t)
{
    char type[FITS_CARD_SIZE + 1];
    if (!string_value(h, "ZCMPTYPE", type))
        pm_error("%s%s is missing", PREFIX, "ZCMPTYPE");
    static const struct {
        const char *name;
        int algorithm;
    } names[] = {{"RICE_1", TILE_RICE},          {"RICE_ONE", TILE_RICE},
                 {"HCOMPRESS_1", TILE_HCOMPRESS}, {"PLIO_1", TILE_PLIO},
                 {"GZIP_1", TILE_GZIP_1},         {"GZIP_2", TILE_GZIP_2},
                 {"NOCOMPRESS", TILE_NOCOMPRESS}};
    t->algorithm = 0;
    for (const auto &n : names)
        if (strcmp(type, n.name) == 0)
            t->algorithm = n.algorithm;
    if (t->algorithm == 0)
        pm_error("%sunknown compression '%s' (ZCMPTYPE)", PREFIX, type);
}

// The compression's parameters, ZNAMEn and ZVALn: a name the compression
// does not define is passed over, a name it defines needs its value.
static void read_parameters(const table_cards *h, tile_table *t)
{
    t->rice_block = 32;
    t->rice_bytepix = 4;
    t->smooth = 0;
    for (int n = 1; n <= 999; n++) {
        char keyword[24], name[FITS_CARD_SIZE + 1];
        snprintf(keyword, sizeof keyword, "ZNAME%d", n);
        if (!string_value(h, keyword, name))
            break;
        snprintf(keyword, sizeof keyword, "ZVAL%d", n);
        const int rice = t->algorithm == TILE_RICE;
        const int hcompress = t->algorithm == TILE_HCOMPRESS;
        if ((rice && (strcmp(name, "BLOCKSIZE") == 0 || strcmp(name, "BYTEPIX") == 0)) ||
            (hcompress && strcmp(name, "SMOOTH") == 0)) {
            const long long v = required_integer(h, keyword);
            if (strcmp(name, "BLOCKSIZE") == 0) {
                if (v < 1 || v > 1 << 20)
                    impossible_keyword("BLOCKSIZE", v);
                t->rice_block = (int)v;
            } else if (strcmp(name, "BYTEPIX") == 0) {
                if (v != 1 && v != 2 && v != 4)
                    impossible_keyword("BYTEPIX", v);
                t->rice_bytepix = (int)v;
            } else {
                t->smooth = v != 0;
            }
        } else if (hcompress && strcmp(name, "SCALE") == 0) {
            // The scale the encoder used; the code itself carries it.
            double scale = 0;
            if (!real_value(h, keyword, &scale))
                pm_error("%s%s is missing", PREFIX, keyword);
        }
    }
}

// How a floating-point image's tiles hold its samples.
static void read_quantization(const table_cards *h, tile_table *t)
{
    t->quantized = 0;
    t->dither = TILE_NO_DITHER;
    t->dither0 = 1;
    t->has_zblank = 0;
    if (t->bitpix > 0)
        return; // integers are kept as they are: ZQUANTIZ means nothing there
    const int scale = t->zscale_column.number != 0 || real_value(h, "ZSCALE", &t->zscale);
    const int zero = t->zzero_column.number != 0 || real_value(h, "ZZERO", &t->zzero);
    char method[FITS_CARD_SIZE + 1] = "";
    const int named = string_value(h, "ZQUANTIZ", method);
    if (named && strcmp(method, "NONE") == 0)
        return;
    if (!scale || !zero) {
        if (named)
            pm_error("%sZQUANTIZ '%s' without %s", PREFIX, method, scale ? "ZZERO" : "ZSCALE");
        return;
    }
    t->quantized = 1;
    if (!named || strcmp(method, "NO_DITHER") == 0)
        t->dither = TILE_NO_DITHER;
    else if (strcmp(method, "SUBTRACTIVE_DITHER_1") == 0)
        t->dither = TILE_DITHER_1;
    else if (strcmp(method, "SUBTRACTIVE_DITHER_2") == 0)
        t->dither = TILE_DITHER_2;
    else
        pm_error("%sunknown quantization '%s' (ZQUANTIZ)", PREFIX, method);
    // Judged where a dithered tile is restored: fpack writes 0 for tiles
    // it keeps unquantized.
    t->dither0 = integer_or(h, "ZDITHER0", 1);
    const tile_field *c = &t->zscale_column;
    for (const tile_field *f : {c, (const tile_field *)&t->zzero_column})
        if (f->number != 0 && (!holds_numbers(f) || (f->type != 'E' && f->type != 'D')))
            pm_error("%sthe %s column is not a column of reals", PREFIX,
                     f == c ? "ZSCALE" : "ZZERO");
    if (t->zblank_column.number != 0) {
        if (!holds_numbers(&t->zblank_column) || t->zblank_column.type == 'E' ||
            t->zblank_column.type == 'D')
            pm_error("%sthe ZBLANK column is not a column of integers", PREFIX);
        t->has_zblank = 1;
    } else {
        char card[FITS_CARD_SIZE + 1];
        const char *keyword = card_value(h, "ZBLANK", card) != nullptr ? "ZBLANK" : "BLANK";
        if (card_value(h, keyword, card) != nullptr) {
            t->has_zblank = 1;
            t->zblank = integer_or(h, keyword, 0);
        }
    }
}

static void read_image(const table_cards *h, tile_table *t)
{
    char card[FITS_CARD_SIZE + 1];
    if (card_value(h, "ZBITPIX", card) == nullptr)
        pm_error("%s%s is missing", PREFIX, "ZBITPIX");
    const long long bitpix = required_integer(h, "ZBITPIX");
    if (bitpix == 64)
        pm_error("%sillegal datatype code value - unsupported datatype for uncompressing "
                 "image", PREFIX);
    if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != -32 && bitpix != -64)
        impossible_keyword("ZBITPIX", bitpix);
    t->bitpix = (int)bitpix;
    t->sample_bytes = (int)(bitpix < 0 ? -bitpix : bitpix) / 8;
    const long long naxis = required_integer(h, "ZNAXIS");
    if (naxis < 1 || naxis > 6)
        impossible_keyword("ZNAXIS", naxis);
    t->naxis = (int)naxis;
    long long tile_pixels = 1;
    t->tile_count = 1;
    for (int n = 1; n <= naxis; n++) {
        char keyword[24];
        snprintf(keyword, sizeof keyword, "ZNAXIS%d", n);
        const long long axis = required_integer(h, keyword);
        if (axis < 0 || axis > INT32_MAX)
            impossible_keyword(keyword, axis);
        snprintf(keyword, sizeof keyword, "ZTILE%d", n);
        const long long tile = integer_or(h, keyword, n == 1 ? (axis > 0 ? axis : 1) : 1);
        if (tile < 1 || tile > INT32_MAX || (n > 3 && tile != 1))
            impossible_keyword(keyword, tile);
        const long long across = tile < axis ? tile : axis > 0 ? axis : 1;
        const long long tiles = axis == 0 ? 0 : (axis - 1) / across + 1;
        tile_pixels *= across;
        if (tile_pixels > INT32_MAX)
            pm_error("%stiles of more than %d pixels cannot be decoded", PREFIX, INT32_MAX);
        if (__builtin_mul_overflow(t->tile_count, tiles, &t->tile_count))
            pm_error("%sthe image has more tiles than any table holds", PREFIX);
        if (n <= 3) {
            t->axes[n - 1] = axis;
            t->tile[n - 1] = across;
            t->tiles[n - 1] = tiles;
        }
    }
    for (int n = (int)naxis + 1; n <= 3; n++) {
        t->axes[n - 1] = 1;
        t->tile[n - 1] = 1;
        t->tiles[n - 1] = 1;
    }
}

// The table's own layout: its rows and where its heap lies in its data.
static void read_layout(const table_cards *h, int64_t data_size, tile_table *t)
{
    t->row_bytes = required_integer(h, "NAXIS1");
    t->rows = required_integer(h, "NAXIS2");
    const long long pcount = integer_or(h, "PCOUNT", 0);
    if (t->row_bytes < 0)
        impossible_keyword("NAXIS1", t->row_bytes);
    if (t->rows < 0)
        impossible_keyword("NAXIS2", t->rows);
    if (pcount < 0)
        impossible_keyword("PCOUNT", pcount);
    int64_t table_bytes, end;
    if (__builtin_mul_overflow(t->row_bytes, t->rows, &table_bytes) ||
        __builtin_add_overflow(table_bytes, pcount, &end) || end > data_size)
        pm_error("%sthe table and its heap are larger than its data", PREFIX);
    const long long heap_at = integer_or(h, "THEAP", table_bytes);
    if (heap_at < table_bytes || heap_at > end)
        impossible_keyword("THEAP", heap_at);
    t->heap_at = heap_at;
    t->heap_size = end - heap_at;
}

void read_tile_table(const char *cards, size_t size, int64_t data_size, tile_table *t)
{
    memset(t, 0, sizeof *t);
    const table_cards h = {cards, size / FITS_CARD_SIZE};
    read_compression(&h, t);
    read_image(&h, t);
    read_layout(&h, data_size, t);
    if (t->rows != t->tile_count)
        pm_error("%sthe table has %lld rows for %lld tiles (NAXIS2)", PREFIX,
                 (long long)t->rows, (long long)t->tile_count);
    read_columns(&h, t);
    read_parameters(&h, t);
    read_quantization(&h, t);

    const int plio = t->algorithm == TILE_PLIO;
    if (t->compressed.number == 0)
        pm_error("%sthe table has no COMPRESSED_DATA column", PREFIX);
    if (!holds_arrays_of(&t->compressed, plio ? "I" : "B"))
        pm_error("%sthe COMPRESSED_DATA column is not an array of %s", PREFIX,
                 plio ? "16-bit integers" : "bytes");
    if (t->uncompressed.number != 0 && !holds_arrays_of(&t->uncompressed, "BIJED"))
        pm_error("%sthe UNCOMPRESSED_DATA column is not an array of numbers", PREFIX);
    if (t->gzipped.number != 0 && !holds_arrays_of(&t->gzipped, "B"))
        pm_error("%sthe GZIP_COMPRESSED_DATA column is not an array of bytes", PREFIX);
    // Floats that are not quantized are kept as they are: only a code
    // that holds bytes as they stand can hold them.
    if (t->bitpix < 0 && !t->quantized && t->algorithm != TILE_GZIP_1 &&
        t->algorithm != TILE_GZIP_2 && t->algorithm != TILE_NOCOMPRESS)
        pm_error("%sa floating-point image in %s tiles needs ZSCALE and ZZERO", PREFIX,
                 t->algorithm == TILE_RICE        ? "RICE_1"
                 : t->algorithm == TILE_HCOMPRESS ? "HCOMPRESS_1"
                                                  : "PLIO_1");
    double bzero = 0;
    t->plio_offset = plio && t->bitpix > 0 && real_value(&h, "BZERO", &bzero) &&
                     bzero == 32768.0;
}
