// The keywords of a tile-compressed image's table, checked before cfitsio
// reads them.  cfitsio trusts some of them as it reads a header (it divides
// by the tile sizes, loops over the bits of ZBITPIX, allocates what TFIELDS
// says) and converts integer values with a function that overflows its
// message buffer on a long value that is no number: such values are
// refused here first, each with one line "error reading compressed image:
// ...".
#ifndef TILE_KEYWORDS_H
#define TILE_KEYWORDS_H

#include <cstdio>

// Reads the headers of HDUs 0 to hdu from in, refusing a structure keyword
// (BITPIX, NAXISn, PCOUNT, GCOUNT, TFIELDS, THEAP) whose value is no
// number, a TFIELDS beyond 999, and in each tile-compressed HDU, the
// compression keywords with impossible values.  Stops quietly where the
// input ends or an HDU cannot be sized: cfitsio reports that itself.
void check_compression_keywords(FILE *in, int hdu);

// The value of the integer keyword name, written as value: a whole number
// within 64 bits, kept exactly, or the end of the run with "NAME is not a
// whole number".
long long whole_keyword_value(const char *name, const char *value);

// Ends the run with "impossible KEYWORD VALUE".
[[noreturn]] void impossible_keyword(const char *keyword, long long value);

#endif
