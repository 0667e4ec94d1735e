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
// header is not a line list's, or it does not give every one of the
// pixels a value.  Words past the list's own length are allowed.
int plio_decode(const unsigned char *words, long long count, long long pixels, int32_t *out);

#endif
