// The HDUs of a FITS file: a header and its data, one after another.
//
// HDU 0 is the primary; each later one (an extension) begins with an
// XTENSION card naming its kind.  A header is whole 2880-byte blocks up to
// the block holding END; the data that follows is
// |BITPIX|/8 x GCOUNT x (PCOUNT + NAXIS1 x ... x NAXISm) bytes (m = NAXIS,
// none when NAXIS is 0; PCOUNT 0 and GCOUNT 1 when absent; for random
// groups, GROUPS = T with NAXIS1 = 0, NAXIS1 is no part of the product),
// padded to whole blocks.  Reaching HDU N means reading every header before
// it and skipping its data.
#ifndef FITS_HDU_H
#define FITS_HDU_H

#include "fits_header.h"

#include <cstdint>
#include <cstdio>

const int FITS_MAX_AXES = 999;

// What one header says about its HDU: its kind, and what the size of its
// data depends on.
struct fits_hdu_layout {
    int is_extension;                  // the header begins with an XTENSION card
    char xtension[FITS_CARD_SIZE + 1]; // its value, trailing blanks dropped
    int zimage;                        // ZIMAGE = T: an image kept in a table
    int groups;                        // GROUPS = T: random groups
    int bitpix;
    int naxis;
    int64_t axes[FITS_MAX_AXES];       // NAXIS1 ... NAXIS999, 0 when absent
    int64_t pcount;                    // 0 when absent
    int64_t gcount;                    // 1 when absent
    int bad_number;                    // a size value beyond 64 bits
    char extname[FITS_CARD_SIZE + 1];  // EXTNAME, trailing blanks dropped;
                                       // empty when absent
    int64_t extver;                    // EXTVER: 1 when absent, as FITS has it
};

// An HDU asked for by name: EXTNAME, given as the length characters at
// text, and when version_given, EXTVER.
struct fits_hdu_name {
    const char *text;
    size_t length;
    int version_given;
    int64_t version;
};

enum fits_hdu_read {
    FITS_HDU_READ,   // a whole header, to the end of the END card's block
    FITS_HDU_ABSENT, // the input ended before the header's first byte
    FITS_HDU_CUT,    // the input ended inside the header, or no END card
                     // stood in its first FITS_HEADER_BLOCKS_MAX blocks
};

// Reads one header in whole blocks up to the end of the END card's block,
// so that the stream stands at the HDU's first data byte.  Every card is
// matched for the converter's values (header, reset first as a header read
// does; bitpix and the axes are not reset) and for the layout (filled
// afresh).  An early end of input is reported, never fatal: what it means
// depends on the caller.  A header with no END card in its first
// FITS_HEADER_BLOCKS_MAX blocks is reported as cut, the blocks after them
// unread.  Memory is fixed, whatever the header's length, except for the
// one kind of header that is kept (see last_hdu_header).
fits_hdu_read read_hdu_header(FILE *in, fits_header *header,
                              fits_hdu_layout *layout);

// The header read last by read_hdu_header, card by card as it was read
// (a short last card padded with blanks): its bytes and their number.  For
// an HDU that another reader must see whole, on input that cannot be read
// again: a tile-compressed image, so only the header of a BINTABLE
// extension is kept (at most FITS_HEADER_BLOCKS_MAX blocks); for any other
// header there are no bytes.  Valid until the next read_hdu_header.
size_t last_hdu_header(const char **bytes);

// Matches one card for the layout.  first says whether it is the header's
// first card, the only place an XTENSION card counts.
void match_layout_card(const char *card, int first, fits_hdu_layout *layout);

// Whether the header's EXTNAME is the name, with case and trailing blanks
// ignored on both sides, and, when a version is given, its EXTVER is it.
int fits_hdu_has_name(const fits_hdu_layout *layout, const fits_hdu_name *name);

// The bytes of the HDU's data with its padding to whole blocks, or -1 when
// no such size can be: a negative axis or count, NAXIS outside 0..999, or a
// size beyond 64 bits.
int64_t fits_data_size(const fits_hdu_layout *layout);

// Reads and drops count bytes; a regular file is seeked instead.  Returns 0
// when the input ends first, 1 otherwise.
int skip_fits_bytes(FILE *in, int64_t count);

// Skips HDUs 0 to hdu - 1, leaving the stream at the first byte of HDU
// hdu's header.  Input that ends first, or an HDU after the primary that
// does not begin with XTENSION (where a file's HDUs end), ends the run with
// "no HDU <hdu> in this file"; a skipped HDU k whose size cannot be, with
// "HDU <k> has an impossible data size".
void skip_to_hdu(FILE *in, int hdu);

#endif
