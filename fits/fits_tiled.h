// Tile-compressed images: an image kept in a BINTABLE with ZIMAGE = T, its
// tiles compressed one by one (RICE_1 or RICE_ONE, GZIP_1, GZIP_2,
// HCOMPRESS_1, PLIO_1 or NOCOMPRESS; floats usually quantized to integers
// first; see tile_table.h).  These functions hand out what the same HDU
// uncompressed by funpack holds: its header values, and its data as
// big-endian sample bytes.
//
// Integer images come out as the stored integers, untouched, so that
// BSCALE, BZERO and BLANK are applied by the caller exactly as for a plain
// file.  Floating-point images come out as the values funpack writes,
// float or double as ZBITPIX says: quantized tiles restored by ZSCALE,
// ZZERO and the dither, a null pixel as the NaN funpack writes for one, all
// bits set; floats kept as they were (gzipped or as they stand) as funpack
// reads them, a NaN or an infinity as that same null, a zero or a value
// too small for its exponent as 0.  (Where the tiles are narrower than the
// image, funpack writes a float tile holding a null pixel with its rows
// scrambled; these functions give that tile's true values.)
//
// Tiles are decoded a band at a time: ZTILE2 rows of the full width, or
// of the columns of tiles a read asks for (and ZTILE3 planes of a cube,
// the depth of one tile), in whole tiles, since a tile can only be decoded
// whole.  The band is kept, so rows read in file order decode each tile
// once, and the memory held is one band and one tile, whatever the image's
// size.  Every decoder is a pure function of a tile's bytes and shape
// (tile_rice.h, tile_hcompress.h, tile_plio.h, zlib for GZIP), so records
// opened alike (tiled_open_copy) decode on several threads at once.
//
// Every failure ends the run with one line "error reading compressed
// image: ...", with "tile N is damaged: ..." inside it where a tile (N
// counted from 1, in the table's order) is at fault.
#ifndef FITS_TILED_H
#define FITS_TILED_H

#include "fits_header.h"
#include "tile_table.h"

#include <cstddef>
#include <cstdint>

// Where a table's data (its rows, then its heap) lies: in a file read at
// offsets from at, or in memory.  size is what the file or the memory
// holds of it, which may be less than the table says.
struct tile_data {
    int fd;                       // -1 when in memory
    int64_t at;
    const unsigned char *memory;  // nullptr when in a file
    int64_t size;
};

struct tiled_image {
    tile_table table;
    tile_data data;
    fits_header header;    // the image's header values, as tiled_header gives them
    int has_blank;
    long long blank;
    int bitpix;            // ZBITPIX: 8, 16, 32, -32 or -64
    int naxis;             // ZNAXIS
    long long axes[3];     // ZNAXIS1..3; 1 for an axis past ZNAXIS
    int sample_bytes;      // |bitpix| / 8
    long long band_rows;   // rows in a full band: ZTILE2, at most the image's
    long long band_planes; // planes in a full band: ZTILE3, at most the image's
    unsigned char *band;   // the decoded band, big-endian samples
    long long held_row;    // the band's first row (from 0), -1 when none held
    long long held_rows;   // its rows (the last band may be short)
    long long held_plane;  // its first plane (from 0)
    long long held_planes; // its planes
    long long held_col;    // its first column (from 0): a band may hold only
    long long held_cols;   // the tiles of some columns, held_cols wide
    // One tile on its way: the rows of the table read, its code, what it
    // inflates to, its integers.
    unsigned char *rows;
    size_t rows_capacity;
    unsigned char *code;
    size_t code_capacity;
    unsigned char *inflated;
    size_t inflated_capacity;
    int32_t *values;
    size_t values_capacity;
    int64_t *wide_values;
    size_t wide_values_capacity;
};

// Opens the tile-compressed image whose table has the header cards (size
// bytes of whole cards, END included, as read) and whose data, data_size
// bytes as the header sizes it, lies where data says.  The header is judged
// whole first (tile_table.h).  Ends the run on any failure.
void tiled_open(tiled_image *t, const char *cards, size_t size, int64_t data_size,
                const tile_data *data);

// Opens t on the image from is open on, with buffers of its own, for
// another thread: from is only read.
void tiled_open_copy(tiled_image *t, const tiled_image *from);

// The header values as the uncompressed HDU would give them, the table
// header's cards matched as a plain header's are: simple = 1; bitpix =
// ZBITPIX; naxis = ZNAXIS; naxis1..3 = ZNAXIS1..3 (0 for an axis past
// ZNAXIS, as for a fresh header that lacks it); bscale, bzero, datamin and
// datamax from their cards, the defaults of reset_fits_header when absent.
// For an integer image, has_blank says whether a BLANK card names the
// value of an undefined pixel, and blank is that value (ZBLANK, which marks
// nulls inside the compressed tiles, becomes no BLANK in funpack's output,
// so it does not count); a floating-point image has no blank value (its
// null pixels are NaN).
void tiled_header(const tiled_image *t, fits_header *h, int *has_blank,
                  long long *blank);

// Rows [row, row + count) (from 0) of plane (from 1) as the big-endian
// sample bytes of the uncompressed data, |ZBITPIX|/8 bytes per sample,
// ZNAXIS1 samples per row, into bytes.  A plane past the axes, or rows
// past the image, end the run.
void tiled_read_rows(tiled_image *t, long long plane, long long row,
                     long long count, unsigned char *bytes);

// The same for the samples [first_col, first_col + cols) of each row (a
// section of the image): only the tiles holding those columns are read
// and decoded, and the rows come out cols samples wide.  Columns past the
// image end the run.
void tiled_read_row_parts(tiled_image *t, long long plane, long long row,
                          long long count, long long first_col, long long cols,
                          unsigned char *bytes);

// Frees the band and the buffers; the data is the caller's.
void tiled_close(tiled_image *t);

#endif
