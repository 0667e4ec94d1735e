// The tiles of a tile-compressed image, checked before cfitsio decodes
// them.  cfitsio trusts a tile's bytes and its descriptor: it allocates
// what the descriptor's count says before reading, a damaged Rice or
// HCOMPRESS code makes it read past the code's end, a GZIP code cut short
// makes it grow its buffer without end, a PLIO list names its own length,
// and a tile kept uncompressed is read at its count into a buffer of the
// tile's size.  So every tile of a band is looked at first, its code
// walked as cfitsio's decoder reads it (tile_checks.h).
#ifndef TILE_BAND_CHECKS_H
#define TILE_BAND_CHECKS_H

#include "fits_tiled.h"

// Fills what the checks need from the open table: the compression, the
// three columns a tile can be kept in, the Rice parameters (cfitsio's
// defaults when absent), the tile width and where the heap lies.  t's
// axes must be set.
void set_up_tile_checks(tiled_image *t);

// Checks the tiles of the band holding rows [first_row, first_row + rows)
// of planes [first_plane, first_plane + planes), in the columns of tiles
// [first_tile_col, first_tile_col + tiles) (counted in tiles), as cfitsio will decode them, and decodes them itself into t->band
// (whose rows are those tiles' width) where the check has done the
// decoding's work: GZIP tiles of an integer image, whose inflated bytes are
// already the big-endian samples.  Returns whether the band is decoded so.
// A damaged tile ends the run with "tile N is damaged: ...".
int check_band_tiles(tiled_image *t, long long first_row, long long rows,
                     long long first_plane, long long planes,
                     long long first_tile_col, long long tiles);

// An integer keyword of the open table's header, or fallback when it is
// absent; a value that is not a whole number ends the run.
long long tiled_key_or(const tiled_image *t, const char *name, long long fallback);

#endif
