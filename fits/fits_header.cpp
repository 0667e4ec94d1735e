// Reading and matching the FITS primary header.
#include "fits_header.h"

#include "imagelib.h"

#include <cctype>
#include <cmath>
#include <cstring>

int read_card_if_any(FILE *in, char *card)
{
    size_t got = fread(card, 1, FITS_CARD_SIZE, in);
    if (got == 0)
        return 0;
    memset(card + got, ' ', FITS_CARD_SIZE - got);
    card[FITS_CARD_SIZE] = '\0';
    return 1;
}

void read_card(FILE *in, char *card)
{
    if (!read_card_if_any(in, card))
        pm_error("error reading header");
}

const char *match_keyword(const char *card, const char *keyword)
{
    size_t len = strlen(keyword);
    if (strncmp(card, keyword, len) != 0)
        return nullptr;
    const char *s = card + len;
    while (isspace((unsigned char)*s))
        s++;
    if (*s != '=')
        return nullptr;
    return s + 1;
}

static int match_int(const char *card, const char *keyword, int *field)
{
    const char *value = match_keyword(card, keyword);
    return value != nullptr && pm_scan_int(value, field);
}

static int match_double(const char *card, const char *keyword, double *field)
{
    const char *value = match_keyword(card, keyword);
    return value != nullptr && pm_scan_double(value, field);
}

// DATAMIN or DATAMAX: a range end that is not a finite number (NaN, inf,
// or a value past a double's range, such as 1e999) can scale nothing, so
// the card leaves the end unknown (absent), and the data is scanned for it.
static int match_range_end(const char *card, const char *keyword, double *field,
                           double absent)
{
    double value;
    if (!match_double(card, keyword, &value))
        return 0;
    *field = std::isfinite(value) ? value : absent;
    return 1;
}

// "BLANK = n" with an integer n that a 64-bit sample can hold and nothing
// after it but a comment: a value such as 1.5 or 1E3 is no stored integer,
// and marks nothing, nor does one past 64 bits.
static int match_blank(const char *card, fits_header *header)
{
    const char *s = match_keyword(card, "BLANK");
    if (s == nullptr)
        return 0;
    while (isspace((unsigned char)*s))
        s++;
    int negative = 0;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (!isdigit((unsigned char)*s))
        return 0;
    // The magnitude in 64 unsigned bits, refused past INT64_MAX (past
    // INT64_MAX + 1 when negative) before it can wrap.
    const uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    uint64_t magnitude = 0;
    while (isdigit((unsigned char)*s)) {
        const unsigned digit = (unsigned)(*s++ - '0');
        if (magnitude > (limit - digit) / 10)
            return 0;
        magnitude = magnitude * 10 + digit;
    }
    while (isspace((unsigned char)*s))
        s++;
    if (*s != '\0' && *s != '/')
        return 0;
    header->blank_given = 1;
    header->blank = negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
    return 1;
}

// "SIMPLE = %c": the first character after the equals sign that is not
// white space.
static int match_simple(const char *card, fits_header *header)
{
    const char *value = match_keyword(card, "SIMPLE");
    if (value == nullptr)
        return 0;
    while (isspace((unsigned char)*value))
        value++;
    if (*value == '\0')
        return 0;
    if (*value == 'T' || *value == 't')
        header->simple = 1;
    return 1;
}

int match_card(const char *card, fits_header *header)
{
    // The card is NUL-terminated at 80 characters (or earlier, at a NUL
    // byte inside it), so no match can look past it.
    if (match_simple(card, header) ||
        match_int(card, "BITPIX", &header->bitpix) ||
        match_int(card, "NAXIS", &header->naxis) ||
        match_int(card, "NAXIS1", &header->naxis1) ||
        match_int(card, "NAXIS2", &header->naxis2) ||
        match_int(card, "NAXIS3", &header->naxis3) ||
        match_range_end(card, "DATAMIN", &header->datamin, FITS_NO_DATAMIN) ||
        match_range_end(card, "DATAMAX", &header->datamax, FITS_NO_DATAMAX) ||
        match_double(card, "BZERO", &header->bzero) ||
        match_double(card, "BSCALE", &header->bscale) ||
        match_blank(card, header))
        return 0;
    return strncmp(card, "END ", 4) == 0;
}

void reset_fits_header(fits_header *header)
{
    header->simple = 0;
    header->datamin = FITS_NO_DATAMIN;
    header->datamax = FITS_NO_DATAMAX;
    header->bzero = 0.0;
    header->bscale = 1.0;
    header->blank_given = 0;
    header->blank = 0;
}

sample_blank fits_blank(const fits_header *header)
{
    const int64_t v = header->blank;
    bool held = false;
    switch (header->bitpix) {
    case 8:
        held = v >= 0 && v <= UINT8_MAX;
        break;
    case 16:
        held = v >= INT16_MIN && v <= INT16_MAX;
        break;
    case 32:
        held = v >= INT32_MIN && v <= INT32_MAX;
        break;
    case 64:
        held = true;
        break;
    }
    if (header->blank_given && held)
        return sample_blank{true, v};
    return sample_blank{false, 0};
}

void start_header_cards(header_cards *cards, FILE *in)
{
    cards->in = in;
    cards->blocks = 0;
    cards->in_block = 0;
    cards->seen_end = 0;
    cards->got = FITS_HDU_CUT;
}

int next_header_card(header_cards *cards, char *card)
{
    if (cards->in_block == FITS_CARDS_PER_BLOCK) {
        cards->blocks++;
        cards->in_block = 0;
        if (cards->seen_end) {
            cards->got = FITS_HDU_READ;
            return 0;
        }
        if (cards->blocks == FITS_HEADER_BLOCKS_MAX) {
            cards->got = FITS_HDU_CUT;
            return 0;
        }
    }
    if (!read_card_if_any(cards->in, card)) {
        cards->got = cards->blocks == 0 && cards->in_block == 0 ? FITS_HDU_ABSENT : FITS_HDU_CUT;
        return 0;
    }
    cards->in_block++;
    if (strncmp(card, "END ", 4) == 0)
        cards->seen_end = 1;
    return 1;
}

void read_fits_header(FILE *in, fits_header *header)
{
    reset_fits_header(header);
    header_cards cards;
    start_header_cards(&cards, in);
    char card[FITS_CARD_SIZE + 1];
    while (next_header_card(&cards, card))
        match_card(card, header);
    if (cards.got != FITS_HDU_READ)
        pm_error("error reading header");
}
