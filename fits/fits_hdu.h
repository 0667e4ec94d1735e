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
#include <string>

const int FITS_MAX_AXES = 999;

// What one header says about its HDU: its kind, and what the size of its
// data depends on.
struct fits_hdu_layout {
    int is_extension;                  // the header begins with an XTENSION card
    char xtension[FITS_CARD_SIZE + 1]; // its value, trailing blanks dropped
    int zimage;                        // ZIMAGE = T: an image kept in a table
    int znaxis;                        // ZNAXIS, the image's axes; -1 when absent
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

// How the HDU to convert is asked for, and once chosen, which it is.  One
// record for the run: the command line fills it, every read of the input
// goes by it.
struct hdu_choice {
    int number;          // the HDU: 0 the primary, 1 the first extension
    fits_hdu_name name;  // -hdu NAME: text is nullptr when none was asked for
    int fixed;           // chosen: every later read returns to number
    int tiled;           // the HDU read last holds a tile-compressed image
    int64_t data_size;   // then its table's data with the heap, in bytes
};

// A walk over the HDUs of a stream, one header at a time: each step reads
// a header (its values, its layout), after which its data may be skipped
// to the next header.  Memory is fixed, whatever a header's length, except
// for the cards of BINTABLE headers when they are kept.
struct hdu_walk {
    FILE *in;
    int hdu;                  // the HDU of the header read last: 0 the primary,
                              // -1 before the first
    header_cards cards;       // that header as read; cards.got says how
    fits_header header;       // its values, read afresh
    fits_hdu_layout layout;   // its layout
    char card[FITS_CARD_SIZE + 1];
    int keep_tables;          // the cards of a BINTABLE header are kept
    int keeping;              // the header being read is one
    std::string table_cards;  // then its cards, as read (a short last card
                              // padded with blanks)
};

// Starts a walk at the input's position, which is the first byte of the
// primary header.  With keep_tables, the cards of a header whose first card
// is XTENSION = 'BINTABLE' are kept in table_cards until the next header
// (the table of a tile-compressed image, which cfitsio must be handed whole
// from input that cannot be read again).
void start_hdu_walk(hdu_walk *walk, FILE *in, int keep_tables);

// Begins reading the next HDU's header, whose values and layout start
// afresh.
void begin_hdu_header(hdu_walk *walk);

// The header's next card, matched for its values and its layout, or
// nullptr once the header has ended (walk->cards.got says how).  An
// extension's header (after the primary, XTENSION first) then counts as
// SIMPLE = T: XTENSION stands where a primary header has SIMPLE.
const char *next_hdu_card(hdu_walk *walk);

// Reads the next HDU's header whole.  Returns whether it is one: 0 when
// the input ended before it, or when after the primary it does not begin
// with XTENSION (the file may end in other records, and its HDUs end
// there).
int next_hdu(hdu_walk *walk);

// Skips the data of the HDU just read, leaving the stream at the next
// header: 1, 0 when the input ends first, -1 when the data's size cannot
// be (fits_data_size).
int skip_hdu_data(hdu_walk *walk);

// Walks from the start to HDU number and reads its header, leaving the
// stream at its first data byte.  Input that ends first, or an HDU after
// the primary that does not begin with XTENSION, ends the run with "no HDU
// <number> in this file"; a skipped HDU k whose size cannot be, with "HDU
// <k> has an impossible data size"; the HDU's own header cut short, with
// "error reading header" (the primary's, also when there is none).
void walk_to_hdu(hdu_walk *walk, int number);

// Walks from the start to the first HDU, from the primary on, that has the
// name (fits_hdu_has_name), and reads its header.  Where the HDUs end first,
// or at a header cut short that does not have the name: "no HDU named
// <text> in this file"; a header cut short that has it: "error reading
// header"; a skipped HDU whose size cannot be, as walk_to_hdu.
void walk_to_named_hdu(hdu_walk *walk, const fits_hdu_name *name);

// How the search for the first image ended.
enum image_search {
    SEARCH_FOUND,    // an image extension, whose data the input is at
    SEARCH_NO_IMAGE, // every HDU read, at least one extension, no image
    SEARCH_STOPPED,  // the search could not go on, or found no extension
};

// Archives often keep the image in an extension behind a primary header
// with no data.  From just after such a primary's header, looks for the
// first IMAGE extension with two axes or more (one axis is a lookup table,
// no image), or a tile-compressed image with two axes or more (ZNAXIS; one
// that does not say is taken).  Only a search that read every
// HDU to the end of the file can say that none holds an image: an
// extension header cut short, or data that cannot be sized or skipped,
// ends it with nothing said.
image_search walk_to_first_image(hdu_walk *walk);

// A table holding a tile-compressed image (ZIMAGE = T), which cfitsio
// reads.
int fits_hdu_is_tiled(const fits_hdu_layout *layout);

// How choose_hdu ended.
enum hdu_chosen {
    HDU_CHOSEN,         // the HDU's header was read; the input is at its data
    HDU_SEARCH_STOPPED, // the search for an image stopped: the primary's
                        // values were given, the input stands elsewhere
};

// Reads the header of the HDU the choice names into header, from a walk
// just started: by name the first time (walk_to_named_hdu), then by number
// (walk_to_hdu).  When nothing was asked for and the primary has no axes,
// the first time, the first image (walk_to_first_image) is taken instead,
// with a message; none at all ends the run with "no image HDU in this
// file".  The first read fixes the choice for every later one.  An
// extension must hold an image, plain or tile-compressed (which tiled and
// data_size note): another ends the run with "HDU <n> is a <XTENSION>
// extension, not an image".
hdu_chosen choose_hdu(hdu_walk *walk, hdu_choice *choice, fits_header *header);

#endif
