// HCOMPRESS decoding of one tile of a tile-compressed image (R. White's
// H-transform code).  A pure function of the tile's bytes and its shape:
// it reads nothing past the code, writes every output value or fails, and
// holds no state.
#ifndef TILE_HCOMPRESS_H
#define TILE_HCOMPRESS_H

#include <cstddef>
#include <cstdint>

// Decodes the size bytes at code, the code of a tile of rows x cols pixels
// (cols the faster-varying axis, as the image's rows are), into out, rows *
// cols values in row order, as the encoder's integers after the inverse
// transform (and the smoothing when smooth is not 0, as the SMOOTH
// parameter asks).  The values are worked in 32 bits when the header's
// plane counts, scale and first sum bound every value and every sum of the
// transform within them (as they do for most 8- and 16-bit images), and
// in 64 bits otherwise or when smoothing; the results are the same.
// Returns 1, or 0 when the code is damaged: a wrong magic number, sizes
// that are not the tile's (the code gives rows first, then columns), a
// tile one pixel high or wide (whose codes the encoder writes wrongly) or
// with a side past 2^30, bit-plane counts or a scale the transform cannot
// hold (past 63 planes, or coefficients that times the scale pass 64
// bits; a scale of 1 or less, which fpack writes as a negative number when
// it measures noise beyond 32 bits, scales nothing), a plane format that is not one, an end marker
// missing, or bits or sign bits running past the code's end.
int hcompress_decode(const unsigned char *code, size_t size, long long rows, long long cols,
                     int smooth, int64_t *out);

#endif
