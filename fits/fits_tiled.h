// Tile-compressed images: an image kept in a BINTABLE with ZIMAGE = T, its
// tiles compressed one by one (RICE_1 or RICE_ONE, GZIP_1, GZIP_2,
// HCOMPRESS_1, PLIO_1 or NOCOMPRESS; floats usually quantized to integers
// first).  cfitsio decodes the tiles; these functions hand out what the
// same HDU uncompressed by funpack holds: its header values, and its data
// as big-endian sample bytes.
//
// Integer images come out as the stored integers, untouched: cfitsio's
// scaling and null checking are off, so that BSCALE, BZERO and BLANK are
// applied by the caller exactly as for a plain file.  Floating-point images
// come out as the values funpack writes, float or double as ZBITPIX says:
// cfitsio undoes the quantization (ZSCALE, ZZERO, the dither), and a null
// pixel becomes the NaN funpack writes for one, all bits set.  (One
// exception, of funpack's making: where the tiles are narrower than the
// image, funpack writes a float tile holding a null pixel with its rows
// scrambled.  These functions give that tile's true values, as imcopy
// does, with the NaN where the null pixels are.)
//
// Tiles are decoded a band at a time: ZTILE2 rows of the full width, or
// of the columns of tiles a read asks for (and ZTILE3 planes of a cube,
// the depth of one tile), in whole tiles, since a tile can only be decoded
// whole.  The band is kept, so rows read in file
// order decode each tile once, and the memory held is one band (besides
// cfitsio's own buffers, about a row of tiles), whatever the image's size.
//
// Every failure ends the run with one line.  What cfitsio reports becomes
// "error reading compressed image: TEXT", TEXT being cfitsio's name for
// its status code, followed after " - " by the oldest message on its error
// stack when that says more (usually what the decoder met, or which
// keyword or column).  cfitsio trusts what would crash it, so faults are
// looked for first, with lines of the same start: compression keywords
// with impossible values (a tile size of 0, a size beyond 32 bits), in
// every tile-compressed HDU up to the one opened, before cfitsio reads
// their headers; and, before each band is decoded, every tile of it: its
// descriptor against the heap the file holds and the tile's size, its code
// walked as cfitsio's decoder reads it (Rice, HCOMPRESS and PLIO, see
// tile_checks.h), a GZIP code inflated whole, a tile kept as it stands held
// to its pixel count.  GZIP tiles of an integer image are inflated here
// into the band, as their bytes are already the big-endian samples, and
// cfitsio never sees them.
#ifndef FITS_TILED_H
#define FITS_TILED_H

#include "fits_header.h"

#include <cstddef>

// A column of the table that holds tiles: its number (0 when the table has
// none) and the bytes of one of its elements.
struct tile_column {
    int number;
    int element_bytes;
};

// The compressions, from ZCMPTYPE.
const int TILE_OTHER = 0; // one cfitsio refuses itself, after the checks on sizes
const int TILE_RICE = 1;
const int TILE_HCOMPRESS = 2;
const int TILE_PLIO = 3;
const int TILE_GZIP_1 = 4;
const int TILE_GZIP_2 = 5;

struct tiled_image {
    // The cfitsio fitsfile, kept as an untyped pointer so that this header
    // does not bring fitsio.h and its several hundred macros (TRUE, FALSE,
    // ...) into every file that includes it.
    void *file;
    // A file in memory: cfitsio keeps the addresses of these two and reads
    // through them, so the record must stay where it is while open.
    void *memory;
    size_t memory_size;
    int bitpix;            // ZBITPIX: 8, 16, 32, 64, -32 or -64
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
    // What the tiles are checked against before cfitsio sees them.
    int algorithm;           // TILE_RICE, TILE_HCOMPRESS, ... (ZCMPTYPE)
    tile_column columns[3];  // COMPRESSED_DATA, UNCOMPRESSED_DATA, GZIP_COMPRESSED_DATA
    int rice_block;          // BLOCKSIZE: pixels per Rice block
    int rice_bytepix;        // BYTEPIX: bytes per pixel the Rice code holds
    long long tile_cols;     // ZTILE1, at most the image's
    long long heap_size;     // PCOUNT less any gap before the heap: no tile is longer
    long long heap_end;      // where the heap ends in the file, at most the file's size
    long long heap_start;    // where it begins
    long long file_size;     // the bytes of the file (or of the memory) opened
    unsigned char *tile;     // one tile's compressed bytes
    size_t tile_capacity;
    unsigned char *inflated; // one GZIP tile inflated, when it is not inflated in place
    size_t inflated_capacity;
};


// Opens HDU hdu (0 = the primary) of the named file, which is opened as it
// is named: no brackets, URLs or suffixes are read into the name.  The HDU
// must be a tile-compressed image.  Ends the run on any failure.
void tiled_open_file(tiled_image *t, const char *path, int hdu);

// The same for a whole FITS file held in memory (size bytes from bytes),
// which must stay there, unchanged, until tiled_close.
void tiled_open_memory(tiled_image *t, const unsigned char *bytes,
                       size_t size, int hdu);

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
// section of the image): only the tiles holding those columns are checked
// and decoded, and the rows come out cols samples wide.  Columns past the
// image end the run.
void tiled_read_row_parts(tiled_image *t, long long plane, long long row,
                          long long count, long long first_col, long long cols,
                          unsigned char *bytes);

// Whether tiles may be decoded on several threads at once, each through a
// handle of its own: cfitsio is built reentrant.  When it is, the state
// cfitsio makes lazily and shares (its table of random numbers for
// dithered images) is made now, on the calling thread, so that no two
// threads make it at once.
int tiled_ready_for_threads();

// Empties cfitsio's error stack, which every handle shares: what a failed
// read on one thread left there must not become another read's message.
void tiled_clear_messages();

// Closes the file and frees the band and the tile.
void tiled_close(tiled_image *t);

#endif
