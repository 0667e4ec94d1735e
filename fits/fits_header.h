// The FITS primary header: the values the converter uses.
#ifndef FITS_HEADER_H
#define FITS_HEADER_H

#include <cstdint>
#include <cstdio>

const int FITS_CARD_SIZE = 80;
const int FITS_CARDS_PER_BLOCK = 36;
const int FITS_BLOCK_SIZE = FITS_CARD_SIZE * FITS_CARDS_PER_BLOCK; // 2880

// The most blocks a header is read for its END card: 288 MB, far beyond any
// real header.  A header with no END in them is taken as cut short, like one
// that meets the end of the input, so that input of one card and then
// nothing but zeros (a sparse file, gzip'd zeros) is not read to its end.
const int FITS_HEADER_BLOCKS_MAX = 100000;

// The markers that say "the header gave no range".
const double FITS_NO_DATAMIN = -1.7976931348623157e+308;
const double FITS_NO_DATAMAX = 1.7976931348623157e+308;

struct fits_header {
    int simple;    // 1 once a SIMPLE card with value T or t has been seen
    int bitpix;    // sample type code
    int naxis;     // number of axes
    int naxis1;    // samples per row
    int naxis2;    // rows per plane
    int naxis3;    // planes
    double datamin;
    double datamax;
    double bzero;  // physical value = sample * bscale + bzero
    double bscale;
    int blank_given; // a BLANK card with an integer value was read
    int64_t blank;   // its value: the stored value of an undefined sample
};

// How a header was read.
enum fits_hdu_read {
    FITS_HDU_READ,   // whole, to the end of the END card's block
    FITS_HDU_ABSENT, // the input ended before the header's first byte
    FITS_HDU_CUT,    // the input ended inside the header, or no END card
                     // stood in its first FITS_HEADER_BLOCKS_MAX blocks
};

// The cards of one header as they are read, block by block.
struct header_cards {
    FILE *in;
    int blocks;        // whole blocks read
    int in_block;      // cards read of the block being read
    int seen_end;      // the END card has been read
    fits_hdu_read got; // how the header was read, once it has ended
};

// Begins reading a header at the input's position.
void start_header_cards(header_cards *cards, FILE *in);

// Reads the header's next card into card (FITS_CARD_SIZE + 1 characters,
// as read_card_if_any reads one): 1, or 0 once the header has ended, got
// then saying how.  A header is read in whole blocks up to the end of the
// block holding the END card, so that the stream then stands at the HDU's
// first data byte; it ends early when the input does, or, unread further,
// after FITS_HEADER_BLOCKS_MAX blocks without END.  An early end is never
// fatal here: what it means depends on the caller.
int next_header_card(header_cards *cards, char *card);

// Reads one 80-character card into card (which must hold
// FITS_CARD_SIZE + 1 characters; it is NUL-terminated).  A short read is
// padded with blanks; a read that gets no byte at all ends the run with
// "error reading header".
void read_card(FILE *in, char *card);

// The same read, but a read that gets no byte returns 0 instead of ending
// the run; 1 otherwise.
int read_card_if_any(FILE *in, char *card);

// Matches "<keyword> =" at the start of the card, where the blanks around
// the equals sign may be any run of white space or none.  Returns the text
// after the equals sign, or nullptr.
const char *match_keyword(const char *card, const char *keyword);

// Matches one card against the header's keyword patterns and stores the
// value it carries in header.  Returns 1 when the card is the END card.
// Looks at the card's 80 characters and nothing past them.  A DATAMIN or
// DATAMAX that is not a finite number (NaN, inf, 1e999) stores the marker
// of an absent one.
int match_card(const char *card, fits_header *header);

// Sets simple, datamin, datamax, bzero, bscale and BLANK to the values that
// mean "not in the header", as every header read does first.
void reset_fits_header(fits_header *header);

// The stored value that marks a sample undefined, if one does.  Any 64-bit
// value can be a 64-bit image's, so whether there is one is said apart.
struct sample_blank {
    bool given;    // some stored value marks undefined samples
    int64_t value; // that value, when given
};

// The image's blank value: BLANK, in an integer image (BITPIX 8, 16, 32 or
// 64) whose samples can hold it.  None otherwise: floating-point images
// mark theirs with NaN, and a BLANK no sample can equal marks none.
sample_blank fits_blank(const fits_header *header);

// Reads the primary header in whole 2880-byte blocks, up to the end of the
// block that holds the END card, so that the stream is left at the first
// data byte.  Input that ends first, or a header with no END card in its
// first FITS_HEADER_BLOCKS_MAX blocks, ends the run with "error reading
// header".  simple, datamin, datamax, bzero, bscale and BLANK are reset at
// the start; bitpix and the axes keep their old values when the header lacks
// them.
void read_fits_header(FILE *in, fits_header *header);

#endif
