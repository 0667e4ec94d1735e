// The table that holds a tile-compressed image: its header judged by the
// tiled image compression convention, into one record that says how every
// tile is found and decoded.
//
// The image (ZBITPIX, ZNAXIS, ZNAXISn) is cut into tiles of ZTILEn pixels
// along each axis (ZTILE1 the whole row and the others 1 when absent; the
// last tile along an axis may be short), one row of the table per tile,
// in the image's own order.  A tile's code is an array in the heap,
// reached through its descriptor in the COMPRESSED_DATA column ('P': two
// 32-bit numbers, 'Q': two 64-bit ones, the count of elements and their
// offset from the heap's start, big-endian).  A tile the compression could
// not take has an empty code there and its samples in GZIP_COMPRESSED_DATA
// (gzipped) or UNCOMPRESSED_DATA (as they are) instead.
//
// Floating-point images are usually quantized: each tile holds integers
// i, and a sample is (i - r + 0.5) * ZSCALE + ZZERO, r the dither of
// SUBTRACTIVE_DITHER_1 and _2 (a fixed sequence of pseudo-random numbers,
// started by ZDITHER0 and the tile's number), 0.5 with NO_DITHER; the
// integer ZBLANK (a keyword, a column, or BLANK) marks an undefined pixel,
// and with SUBTRACTIVE_DITHER_2 the integer -2147483646 a zero.  ZSCALE,
// ZZERO and ZBLANK may be columns (a value per tile) or keywords.
//
// Every fault ends the run with one line "error reading compressed image:
// ..." naming the keyword or column at fault.
#ifndef TILE_TABLE_H
#define TILE_TABLE_H

#include <cstddef>
#include <cstdint>

// The compressions, from ZCMPTYPE.
const int TILE_RICE = 1;       // RICE_1 or RICE_ONE
const int TILE_HCOMPRESS = 2;  // HCOMPRESS_1
const int TILE_PLIO = 3;       // PLIO_1
const int TILE_GZIP_1 = 4;     // GZIP_1
const int TILE_GZIP_2 = 5;     // GZIP_2: the samples' bytes shuffled, then gzipped
const int TILE_NOCOMPRESS = 6; // NOCOMPRESS: the samples as they are

// How quantized floats are restored (ZQUANTIZ).
const int TILE_NO_DITHER = 0;
const int TILE_DITHER_1 = 1;
const int TILE_DITHER_2 = 2;

// The stored integer that marks a zero with SUBTRACTIVE_DITHER_2.
const int32_t TILE_ZERO_VALUE = -2147483646;

// A column of the table.
struct tile_field {
    int number;        // from 1; 0 when the table has no such column
    int64_t offset;    // its first byte in a row
    char array;        // 'P' or 'Q' for an array in the heap, 0 for values in the row
    char type;         // the element's type letter: B, I, J, K, E or D
    int element_bytes; // 1, 2, 4 or 8
};

struct tile_table {
    int algorithm;
    int bitpix;          // ZBITPIX: 8, 16, 32, -32 or -64
    int sample_bytes;    // |bitpix| / 8
    int naxis;           // ZNAXIS, 1 to 6
    int64_t axes[3];     // ZNAXIS1..3; 1 for an axis past ZNAXIS
    int64_t tile[3];     // ZTILE1..3, at most the axis; a tile of an axis of 0 is 1
    int64_t tiles[3];    // tiles along each axis
    int64_t tile_count;  // tiles in all (axes past the third hold one each)
    int rice_block;      // BLOCKSIZE: pixels per Rice block (32 when not named)
    int rice_bytepix;    // BYTEPIX: bytes a Rice pixel takes (4 when not named)
    int smooth;          // SMOOTH: HCOMPRESS tiles are smoothed as they are decoded
    int quantized;       // a floating-point image whose tiles hold integers
    int dither;          // TILE_NO_DITHER, TILE_DITHER_1 or TILE_DITHER_2
    int64_t dither0;     // ZDITHER0: 1 to 10000 where a tile is dithered
    double zscale;       // ZSCALE and ZZERO as keywords, when no column gives them
    double zzero;
    int has_zblank;      // some integer marks undefined pixels of a quantized image
    int64_t zblank;      // that integer, when no column gives it
    int plio_offset;     // PLIO tiles of an integer image with BZERO 32768 hold
                         // the samples plus 32768
    tile_field compressed;   // COMPRESSED_DATA
    tile_field uncompressed; // UNCOMPRESSED_DATA, or none
    tile_field gzipped;      // GZIP_COMPRESSED_DATA, or none
    tile_field zscale_column, zzero_column, zblank_column;
    int64_t row_bytes;   // NAXIS1
    int64_t rows;        // NAXIS2
    int64_t heap_at;     // where the heap begins in the data (THEAP)
    int64_t heap_size;   // its bytes, to the end of the data's last byte
};

// Reads and judges the header cards of a tile-compressed image's table
// (size bytes of whole 80-byte cards at cards, as read) whose data, table
// and heap, takes data_size bytes (padding included), into t.  Any fault
// ends the run.
void read_tile_table(const char *cards, size_t size, int64_t data_size, tile_table *t);

// Ends the run with "error reading compressed image: impossible KEYWORD VALUE".
[[noreturn]] void impossible_keyword(const char *keyword, long long value);

#endif
