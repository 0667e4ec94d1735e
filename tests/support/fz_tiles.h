// The tiles of a .fz as fpack wrote them, pulled out of its table with no
// code of fitsconv's: for tests of the tile decoders, whose expected
// pixels come from funpack.
#ifndef FZ_TILES_H
#define FZ_TILES_H

#include <string>
#include <vector>

struct fz_tile_table {
    std::string header;              // the table's header cards, END included
    std::vector<std::string> tiles;  // each tile's COMPRESSED_DATA bytes, in table order
};

// The table of the first tile-compressed HDU in fz (a whole .fz file):
// every tile's bytes from the heap through its COMPRESSED_DATA descriptor
// ('P' or 'Q', of any element type: the bytes as stored).  Throws when the
// file holds no such table.
fz_tile_table fz_tiles(const std::string &fz);

// The value of keyword in header cards (as written, quotes and blanks
// trimmed), or "" when it is absent.
std::string fz_keyword(const std::string &header, const std::string &keyword);

#endif
