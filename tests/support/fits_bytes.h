// FITS bytes built in the test: header cards and blocks, samples of every
// BITPIX, whole images, and the same bytes wrapped in gzip or bzip2.
#ifndef FITS_BYTES_H
#define FITS_BYTES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// One 80-character card: text padded with blanks.
std::string fits_card(const std::string &text);
// "KEY     = value" as a card (value right-aligned to column 30 as usual).
std::string fits_card(const std::string &key, const std::string &value);
// Cards, then an END card, padded with blanks to whole 2880-byte blocks.
std::string header_bytes(const std::vector<std::string> &cards);
// A header for an image: SIMPLE, BITPIX, NAXIS and the axes, then extra.
std::string image_header(int bitpix, const std::vector<int> &axes,
                         const std::vector<std::string> &extra = {});
// An extension header: XTENSION (the value as written, quotes included),
// BITPIX, NAXIS and the axes, PCOUNT, GCOUNT, then extra.
std::string extension_header(const std::string &xtension, int bitpix,
                             const std::vector<int> &axes,
                             const std::vector<std::string> &extra = {},
                             long long pcount = 0, long long gcount = 1);
// The cards before, then DATAMIN and DATAMAX with the values as written.
std::vector<std::string> range_cards(const std::string &lo, const std::string &hi,
                                     std::vector<std::string> before = {});
// The same with the values written in full ("%.17g").
std::vector<std::string> range_cards(double lo, double hi,
                                     std::vector<std::string> before = {});

// Samples encoded big-endian for a bitpix (see fits_samples.h).
std::string encode_samples(int bitpix, const std::vector<double> &values);
// Samples of bitpix given by their bits (NaN of any payload, say),
// most significant byte first.
std::string encode_sample_bits(int bitpix, const std::vector<uint64_t> &bits);
// One byte per value: 8-bit samples, or the bytes of an expected image.
std::string raw_bytes(std::initializer_list<int> values);
// Zero bytes up to the next 2880-byte boundary.
std::string pad_block(const std::string &data);
// A whole image file: image_header, then the samples padded to a block.
std::string fits_image(int bitpix, const std::vector<int> &axes,
                       const std::vector<double> &values,
                       const std::vector<std::string> &extra = {});
// A 3 x 2 cube of three 8-bit planes, range 0..255 in the header, with a
// distinct value in every cell (10 + i, 20 + i, 30 + i): catches flipped
// rows and swapped colours.
std::string color_cube_fits();

// One gzip member holding data, made by zlib (level 0 stores it).
std::string gzip_member(const std::string &data, int level = 6);
// One gzip member holding head and then zeros zero bytes, compressed as a
// stream: a few hundred kilobytes per gigabyte of zeros, made without
// holding them.
std::string gzip_member_then_zeros(const std::string &head, unsigned long long zeros);
// One bzip2 stream holding data, made by libbz2 with the given block size
// (1 to 9, in hundreds of kilobytes).
std::string bzip2_stream(const std::string &data, int block_size = 9);

#endif
