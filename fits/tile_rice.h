// Rice decoding of one tile of a tile-compressed image.  A pure function of
// the tile's bytes and its shape: it reads nothing past the code, writes
// every output value or fails, and holds no state.
//
// The code is the first pixel as it stands (bytepix bytes, big-endian),
// then, block by block of `block` pixels (the last block may be short),
// the block's bit width less one in a few bits (3 for one byte a pixel, 4
// for two, 5 for four), then the block's differences from the pixel before,
// folded to non-negative numbers: none at all when the width is "-1" (every
// difference 0), written out whole at the largest width, else each as a run
// of zero bits ended by a one (the high part) and the width's low bits.
#ifndef TILE_RICE_H
#define TILE_RICE_H

#include <cstddef>
#include <cstdint>

// Decodes `pixels` values of bytepix bytes each (1, 2 or 4) in blocks of
// `block` pixels (1 or more) from the size bytes at code into out.  The
// values come out as the encoder took them: 0..255 for one byte a pixel,
// signed 16 or 32 bits otherwise (the differences wrap at that width).
// Returns 1, or 0 when the code ends before its pixels do, a block's fs
// field is one no encoder writes (26 to 30 at four bytes a pixel), or a
// parameter is out of range (a block past 2^30 pixels is one).  Bytes left
// over after the last pixel are allowed.
int rice_decode(const unsigned char *code, size_t size, long long pixels, int block,
                int bytepix, int32_t *out);

#endif
