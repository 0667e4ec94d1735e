// Reading an HDU's header for its kind and size, and skipping HDUs.
#include "fits_hdu.h"

#include "imagelib.h"

#include <cctype>
#include <cstring>
#include <string>
#include <limits>
#include <sys/stat.h>

// An optionally signed decimal integer at the start of text (after blanks),
// as "%lld" would read it.  Returns 1 with the value, 0 when no number
// stands there, -1 when it does not fit 64 bits.
static int scan_int64(const char *text, int64_t *value)
{
    const char *s = text;
    while (isspace((unsigned char)*s))
        s++;
    int negative = 0;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (!isdigit((unsigned char)*s))
        return 0;
    // Accumulated as a negative number, which reaches one further than a
    // positive one.
    int64_t v = 0;
    while (isdigit((unsigned char)*s)) {
        if (__builtin_mul_overflow(v, 10, &v) ||
            __builtin_sub_overflow(v, *s++ - '0', &v))
            return -1;
    }
    if (!negative && v == std::numeric_limits<int64_t>::min())
        return -1;
    *value = negative ? v : -v;
    return 1;
}

static void match_size(const char *card, const char *keyword, int64_t *field,
                       fits_hdu_layout *layout)
{
    const char *value = match_keyword(card, keyword);
    if (value != nullptr && scan_int64(value, field) < 0)
        layout->bad_number = 1;
}

// A logical value: true when the first character after the equals sign
// that is not white space is T (or t, as SIMPLE is read).
static void match_logical(const char *card, const char *keyword, int *field)
{
    const char *value = match_keyword(card, keyword);
    if (value == nullptr)
        return;
    while (isspace((unsigned char)*value))
        value++;
    *field = *value == 'T' || *value == 't';
}

// NAXISn for n from 1 to 999, written without leading zeros.
static void match_axis(const char *card, fits_hdu_layout *layout)
{
    if (strncmp(card, "NAXIS", 5) != 0 || card[5] < '1' || card[5] > '9')
        return;
    char keyword[9] = "NAXIS";
    int n = 0;
    int digits = 0;
    while (digits < 3 && isdigit((unsigned char)card[5 + digits])) {
        keyword[5 + digits] = card[5 + digits];
        n = n * 10 + (card[5 + digits] - '0');
        digits++;
    }
    keyword[5 + digits] = '\0';
    match_size(card, keyword, &layout->axes[n - 1], layout);
}

// A string value into text (which holds FITS_CARD_SIZE + 1 characters): a
// quoted string ('' stands for one quote) whose trailing blanks do not
// count; an unquoted value is taken up to a comment.  Returns 0 when the
// card is not the keyword's.
static int match_string(const char *card, const char *keyword, char *text)
{
    const char *value = match_keyword(card, keyword);
    if (value == nullptr)
        return 0;
    while (isspace((unsigned char)*value))
        value++;
    size_t len = 0;
    if (*value == '\'') {
        for (const char *s = value + 1; *s != '\0'; s++) {
            if (*s == '\'') {
                if (s[1] != '\'')
                    break;
                s++;
            }
            text[len++] = *s;
        }
    } else {
        for (const char *s = value; *s != '\0' && *s != '/'; s++)
            text[len++] = *s;
    }
    while (len > 0 && text[len - 1] == ' ')
        len--;
    text[len] = '\0';
    return 1;
}

// EXTVER: an integer; any other value leaves it at 1.
static void match_extver(const char *card, fits_hdu_layout *layout)
{
    const char *value = match_keyword(card, "EXTVER");
    int64_t version;
    if (value != nullptr && scan_int64(value, &version) == 1)
        layout->extver = version;
}

void match_layout_card(const char *card, int first, fits_hdu_layout *layout)
{
    if (first && match_string(card, "XTENSION", layout->xtension))
        layout->is_extension = 1;
    match_string(card, "EXTNAME", layout->extname);
    match_extver(card, layout);
    const char *value = match_keyword(card, "BITPIX");
    if (value != nullptr)
        pm_scan_int(value, &layout->bitpix);
    value = match_keyword(card, "NAXIS");
    if (value != nullptr)
        pm_scan_int(value, &layout->naxis);
    match_axis(card, layout);
    match_size(card, "PCOUNT", &layout->pcount, layout);
    match_size(card, "GCOUNT", &layout->gcount, layout);
    match_logical(card, "GROUPS", &layout->groups);
    match_logical(card, "ZIMAGE", &layout->zimage);
}

// The cards of the header read last, as read, when it is a BINTABLE
// extension's.
static std::string last_header;

size_t last_hdu_header(const char **bytes)
{
    *bytes = last_header.data();
    return last_header.size();
}

fits_hdu_read read_hdu_header(FILE *in, fits_header *header,
                              fits_hdu_layout *layout)
{
    reset_fits_header(header);
    memset(layout, 0, sizeof *layout);
    layout->gcount = 1;
    layout->extver = 1;

    int seen_end = 0;
    int first = 1;
    // Only a table can hold a tile-compressed image, the one HDU whose
    // header is handed on (its first card says whether it is one); any
    // other header is read in the memory of one card.
    int keep = 0;
    char card[FITS_CARD_SIZE + 1];
    last_header.clear();
    for (int blocks = 0; !seen_end; blocks++) {
        if (blocks == FITS_HEADER_BLOCKS_MAX)
            return FITS_HDU_CUT;
        for (int i = 0; i < FITS_CARDS_PER_BLOCK; i++) {
            if (!read_card_if_any(in, card))
                return first ? FITS_HDU_ABSENT : FITS_HDU_CUT;
            if (match_card(card, header))
                seen_end = 1;
            match_layout_card(card, first, layout);
            if (first)
                keep = layout->is_extension && strcmp(layout->xtension, "BINTABLE") == 0;
            if (keep)
                last_header.append(card, FITS_CARD_SIZE);
            first = 0;
        }
    }
    return FITS_HDU_READ;
}

int fits_hdu_has_name(const fits_hdu_layout *layout, const fits_hdu_name *name)
{
    size_t length = name->length;
    while (length > 0 && name->text[length - 1] == ' ')
        length--;
    // The EXTNAME has its trailing blanks dropped already; an empty name
    // names nothing, not an HDU without EXTNAME.
    if (length == 0 || strlen(layout->extname) != length)
        return 0;
    for (size_t i = 0; i < length; i++)
        if (tolower((unsigned char)layout->extname[i]) !=
            tolower((unsigned char)name->text[i]))
            return 0;
    return !name->version_given || layout->extver == name->version;
}

int64_t fits_data_size(const fits_hdu_layout *layout)
{
    if (layout->bad_number || layout->naxis < 0 ||
        layout->naxis > FITS_MAX_AXES || layout->pcount < 0 ||
        layout->gcount < 0)
        return -1;
    if (layout->naxis == 0)
        return 0;
    // In random groups NAXIS1 = 0 only marks the layout; it is no axis.
    const int first_axis = layout->groups && layout->axes[0] == 0 ? 1 : 0;
    int64_t count = 1;
    for (int i = first_axis; i < layout->naxis; i++) {
        if (layout->axes[i] < 0 ||
            __builtin_mul_overflow(count, layout->axes[i], &count))
            return -1;
    }
    const int64_t bitpix = layout->bitpix;
    const int64_t sample_bytes = (bitpix < 0 ? -bitpix : bitpix) / 8;
    int64_t bytes;
    if (__builtin_add_overflow(count, layout->pcount, &count) ||
        __builtin_mul_overflow(count, layout->gcount, &count) ||
        __builtin_mul_overflow(count, sample_bytes, &bytes))
        return -1;
    const int64_t blocks =
        bytes / FITS_BLOCK_SIZE + (bytes % FITS_BLOCK_SIZE != 0 ? 1 : 0);
    if (__builtin_mul_overflow(blocks, (int64_t)FITS_BLOCK_SIZE, &bytes))
        return -1;
    return bytes;
}

// Where the stream stands in a regular file, and the file's size; 0 for
// anything else (a pipe, a terminal, a decompressing stream).
static int position_in_regular_file(FILE *in, int64_t *position, int64_t *size)
{
    const int fd = fileno(in);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    const off_t at = ftello(in);
    if (at < 0)
        return 0;
    *position = at;
    *size = st.st_size;
    return 1;
}

int skip_fits_bytes(FILE *in, int64_t count)
{
    // A file on disk is seeked past the data; its size says at once whether
    // the data is all there.
    int64_t position, size;
    if (position_in_regular_file(in, &position, &size)) {
        if (count > size - position)
            return 0;
        return fseeko(in, (off_t)count, SEEK_CUR) == 0;
    }
    // Standard input and decompressed input cannot be seeked: read and drop.
    char drop[1 << 16];
    while (count > 0) {
        const size_t n = count < (int64_t)sizeof drop ? (size_t)count : sizeof drop;
        if (fread(drop, 1, n, in) != n)
            return 0;
        count -= (int64_t)n;
    }
    return 1;
}

void skip_to_hdu(FILE *in, int hdu)
{
    for (int k = 0; k < hdu; k++) {
        fits_header values = {};
        fits_hdu_layout layout;
        // After the primary, a header without XTENSION is no HDU: the file
        // may end in other records, and its HDUs have ended there.
        if (read_hdu_header(in, &values, &layout) != FITS_HDU_READ ||
            (k > 0 && !layout.is_extension))
            pm_error("no HDU %d in this file", hdu);
        const int64_t size = fits_data_size(&layout);
        if (size < 0)
            pm_error("HDU %d has an impossible data size", k);
        if (!skip_fits_bytes(in, size))
            pm_error("no HDU %d in this file", hdu);
    }
}
