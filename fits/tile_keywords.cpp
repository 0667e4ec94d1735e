// The keywords of tile-compressed images, checked before cfitsio reads
// them.
#include "tile_keywords.h"

#include "fits_hdu.h"
#include "imagelib.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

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

long long whole_keyword_value(const char *name, const char *value)
{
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

void impossible_keyword(const char *keyword, long long value)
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
        impossible_keyword("ZBITPIX", b);
    if (z->has_znaxis && (z->znaxis < 0 || z->znaxis > 6))
        impossible_keyword("ZNAXIS", z->znaxis);
    char keyword[16];
    long long tile_pixels = 1;
    for (int n = 1; n <= 9; n++) {
        snprintf(keyword, sizeof keyword, "ZNAXIS%d", n);
        const long long axis = z->znaxisn[n - 1];
        if (z->has_znaxisn[n - 1] && (axis < 0 || axis > INT32_MAX))
            impossible_keyword(keyword, axis);
        snprintf(keyword, sizeof keyword, "ZTILE%d", n);
        const long long tile = z->ztile[n - 1];
        if (z->has_ztile[n - 1] && (tile < 1 || tile > INT32_MAX))
            impossible_keyword(keyword, tile);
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
            impossible_keyword("BLOCKSIZE", v);
        if (strstr(z->zname[n - 1], "'BYTEPIX") != nullptr && v != 1 && v != 2 && v != 4 &&
            v != 8)
            impossible_keyword("BYTEPIX", v);
    }
}

void check_compression_keywords(FILE *in, int hdu)
{
    hdu_walk walk;
    start_hdu_walk(&walk, in, 0);
    for (int k = 0; k <= hdu; k++) {
        z_cards z;
        memset(&z, 0, sizeof z);
        begin_hdu_header(&walk);
        while (const char *card = next_hdu_card(&walk))
            match_z_card(card, &z);
        // A header without END is read no further than any header is.
        if (walk.cards.got != FITS_HDU_READ)
            return;
        if (z.structure_not_a_number[0] != '\0')
            pm_error("error reading compressed image: %s is not a number",
                     z.structure_not_a_number);
        // A table has at most 999 columns; cfitsio allocates and reads
        // what TFIELDS says as it reads the header.
        if (z.has_tfields && (z.tfields < 0 || z.tfields > 999))
            impossible_keyword("TFIELDS", z.tfields);
        if (walk.layout.zimage)
            check_z_cards(&z);
        if (k < hdu && skip_hdu_data(&walk) != 1)
            return;
    }
}
