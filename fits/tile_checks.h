// Checks of a compressed tile's code, made before cfitsio decodes it.
// cfitsio's decoders trust the bytes of a tile: a damaged Rice code makes
// its decoder read past the tile's end (far past it through a run of zero
// bytes), a damaged HCOMPRESS code makes fits_hdecompress read past the end
// of the tile, and a damaged PLIO line list makes pl_l2pi read past the
// list or leave the pixels unwritten.
// Each check walks the code as the decoder will read it, without decoding
// the pixels, and says whether the decoder stays within the code and
// writes every pixel of the tile.  Pure functions: no cfitsio, no state.
#ifndef TILE_CHECKS_H
#define TILE_CHECKS_H

#include <cstddef>

// Whether cfitsio's HCOMPRESS decoder (fits_hdecompress, or
// fits_hdecompress64 when wide is set, as for 32-bit images) reading the
// size bytes from code stays within them, decodes exactly pixels pixels
// (the code's two sizes multiply to pixels) and writes every one of them.
// Also refused: codes whose values the decoder cannot hold or walk safely
// (a bit-plane count past 31, or 63 when wide; a size past 2^30; a
// quadtree-coded plane in a quadrant of no pixels, which makes the decoder
// write past its own scratch buffer, as it does for cfitsio's own codes of
// a tile one pixel high or wide) and codes the decoder itself stops on
// with an error (a wrong magic number, format code or end marker).
// The smoothing that cfitsio may apply reads no code, so it does not count.
int hcompress_code_fits(const unsigned char *code, size_t size, long long pixels, int wide);

// Whether cfitsio's PLIO decoder (pl_l2pi(list, 1, out, pixels)) reading
// this line list of count 16-bit words (in the host's order, as cfitsio
// reads the column) stays within the list and writes every one of the
// pixels output pixels.  A list longer than the decoder reads fits.
int plio_code_fits(const short *list, long long count, long long pixels);

// The same judged from the list's first PLIO_HEAD_WORDS words (head holds
// them, or all count words of a shorter list) and its last word: 1 or 0 as
// plio_code_fits would say, or -1 when the whole list must be seen (its
// last word is an instruction that may read the word after it).  Most
// lists are settled so, without being read twice.
const long long PLIO_HEAD_WORDS = 5;
int plio_head_fits(const short *head, short last, long long count, long long pixels);

// Whether cfitsio's Rice decoder stays within the size bytes of a tile's
// code (the first pixel as it is, then the code) while it decodes pixels
// samples in blocks of block, bytepix bytes per pixel.  A tile that fails
// is refused before cfitsio decodes it.
int rice_code_fits(const unsigned char *code, size_t size, long long pixels, int block,
                   int bytepix);

#endif
