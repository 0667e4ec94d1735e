// The HDU walk: each header read for its values, kind and size, the data
// skipped to the next; and the choosers on it (number, name, first image).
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
    value = match_keyword(card, "ZNAXIS");
    if (value != nullptr)
        pm_scan_int(value, &layout->znaxis);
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

void start_hdu_walk(hdu_walk *walk, FILE *in, int keep_tables)
{
    walk->in = in;
    walk->hdu = -1;
    walk->keep_tables = keep_tables;
    walk->keeping = 0;
    walk->table_cards.clear();
}

void begin_hdu_header(hdu_walk *walk)
{
    walk->hdu++;
    start_header_cards(&walk->cards, walk->in);
    walk->header = fits_header{};
    reset_fits_header(&walk->header);
    memset(&walk->layout, 0, sizeof walk->layout);
    walk->layout.gcount = 1;
    walk->layout.extver = 1;
    walk->layout.znaxis = -1;
    walk->keeping = 0;
    walk->table_cards.clear();
}

const char *next_hdu_card(hdu_walk *walk)
{
    const int first = walk->cards.blocks == 0 && walk->cards.in_block == 0;
    if (!next_header_card(&walk->cards, walk->card)) {
        if (walk->hdu > 0 && walk->layout.is_extension)
            walk->header.simple = 1;
        return nullptr;
    }
    match_card(walk->card, &walk->header);
    match_layout_card(walk->card, first, &walk->layout);
    // Only a table can hold a tile-compressed image, the one HDU whose
    // header is handed on (its first card says whether it is one); any
    // other header is read in the memory of one card.
    if (first)
        walk->keeping = walk->keep_tables && walk->layout.is_extension &&
                        strcmp(walk->layout.xtension, "BINTABLE") == 0;
    if (walk->keeping)
        walk->table_cards.append(walk->card, FITS_CARD_SIZE);
    return walk->card;
}

int next_hdu(hdu_walk *walk)
{
    begin_hdu_header(walk);
    while (next_hdu_card(walk) != nullptr) {
    }
    return walk->cards.got != FITS_HDU_ABSENT && (walk->hdu == 0 || walk->layout.is_extension);
}

int skip_hdu_data(hdu_walk *walk)
{
    const int64_t size = fits_data_size(&walk->layout);
    if (size < 0)
        return -1;
    return skip_fits_bytes(walk->in, size);
}

void walk_to_hdu(hdu_walk *walk, int number)
{
    for (;;) {
        const int found = next_hdu(walk);
        if (walk->hdu == number) {
            if (number > 0 && !found)
                pm_error("no HDU %d in this file", number);
            if (walk->cards.got != FITS_HDU_READ)
                pm_error("error reading header");
            return;
        }
        if (!found || walk->cards.got != FITS_HDU_READ)
            pm_error("no HDU %d in this file", number);
        const int skipped = skip_hdu_data(walk);
        if (skipped < 0)
            pm_error("HDU %d has an impossible data size", walk->hdu);
        if (skipped == 0)
            pm_error("no HDU %d in this file", number);
    }
}

void walk_to_named_hdu(hdu_walk *walk, const fits_hdu_name *name)
{
    for (;;) {
        if (!next_hdu(walk))
            pm_error("no HDU named %s in this file", name->text);
        // A header cut short is the HDU asked for when what was read of it
        // has the name, and otherwise where the file's HDUs end.
        const int named = fits_hdu_has_name(&walk->layout, name);
        if (walk->cards.got == FITS_HDU_CUT && named)
            pm_error("error reading header");
        if (walk->cards.got == FITS_HDU_CUT)
            pm_error("no HDU named %s in this file", name->text);
        if (named)
            return;
        const int skipped = skip_hdu_data(walk);
        if (skipped < 0)
            pm_error("HDU %d has an impossible data size", walk->hdu);
        if (skipped == 0)
            pm_error("no HDU named %s in this file", name->text);
    }
}

int fits_hdu_is_tiled(const fits_hdu_layout *layout)
{
    return strcmp(layout->xtension, "BINTABLE") == 0 && layout->zimage;
}

image_search walk_to_first_image(hdu_walk *walk)
{
    for (;;) {
        if (!next_hdu(walk))
            return walk->hdu > 1 ? SEARCH_NO_IMAGE : SEARCH_STOPPED;
        if (walk->cards.got == FITS_HDU_CUT)
            return SEARCH_STOPPED;
        // One axis is a lookup table, no image, whether plain or
        // tile-compressed; a compressed table that does not say how many
        // axes it holds is taken, for cfitsio to judge.
        const fits_hdu_layout *l = &walk->layout;
        if ((strcmp(l->xtension, "IMAGE") == 0 && l->naxis >= 2) ||
            (fits_hdu_is_tiled(l) && (l->znaxis < 0 || l->znaxis >= 2)))
            return SEARCH_FOUND;
        if (skip_hdu_data(walk) != 1)
            return SEARCH_STOPPED;
    }
}

// An extension to be converted must hold an image, plain or tile-compressed;
// a table is named as what it is.  A tile-compressed one is noted, with its
// size, to be opened through cfitsio once the header is chosen.
static void judge_extension(const hdu_walk *walk, hdu_choice *choice)
{
    if (fits_hdu_is_tiled(&walk->layout)) {
        choice->tiled = 1;
        choice->data_size = fits_data_size(&walk->layout);
        return;
    }
    if (strcmp(walk->layout.xtension, "IMAGE") == 0)
        return;
    pm_error("HDU %d is a %s extension, not an image", walk->hdu, walk->layout.xtension);
}

hdu_chosen choose_hdu(hdu_walk *walk, hdu_choice *choice, fits_header *header)
{
    choice->tiled = 0;
    if (!choice->fixed && choice->name.text != nullptr) {
        choice->fixed = 1;
        walk_to_named_hdu(walk, &choice->name);
        if (walk->hdu > 0)
            judge_extension(walk, choice);
        // From then on it is that number.
        choice->number = walk->hdu;
        *header = walk->header;
        return HDU_CHOSEN;
    }
    walk_to_hdu(walk, choice->number);
    if (walk->hdu > 0)
        judge_extension(walk, choice);
    *header = walk->header;
    if (choice->fixed)
        return HDU_CHOSEN;
    choice->fixed = 1;
    if (walk->header.naxis != 0)
        return HDU_CHOSEN;
    // A primary without axes has no data: the next header follows its own.
    switch (walk_to_first_image(walk)) {
    case SEARCH_NO_IMAGE:
        pm_error("no image HDU in this file");
    case SEARCH_STOPPED:
        return HDU_SEARCH_STOPPED;
    case SEARCH_FOUND:
        break;
    }
    judge_extension(walk, choice);
    pm_message("primary HDU has no image, converting HDU %d", walk->hdu);
    choice->number = walk->hdu;
    *header = walk->header;
    return HDU_CHOSEN;
}
