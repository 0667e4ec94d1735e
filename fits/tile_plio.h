// PLIO (IRAF's pixel list) decoding of one tile of a tile-compressed image.
// A pure function of the tile's line list and its size: it reads nothing
// past the list, writes every output value or fails, and holds no state.
#ifndef TILE_PLIO_H
#define TILE_PLIO_H

#include <cstdint>

// Decodes the line list of count 16-bit words, stored big-endian at words
// (as the table's 'I' array holds them), into pixels values at out, the
// pixels of one tile in order.  Returns 1, or 0 when the list is damaged:
// it is shorter than its header says or than its instructions read, its
// header is not a line list's (the old layout, or version -100 with the
// length in two words), it sets a value outside 0 to 2^27 - 1, or its
// runs do not give exactly the pixels a value.  One shortfall is the
// encoder's own: a run of 4095 zeros before a lone pixel comes out as the
// pixel alone, and the list is read as the field's decoders read it, with
// 4095 zeros at its end.
// Words past the list's own length are allowed.
int plio_decode(const unsigned char *words, long long count, long long pixels, int32_t *out);

#endif
