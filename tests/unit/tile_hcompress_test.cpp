// The HCOMPRESS decoder held to fpack and funpack: every tile of an image
// fpack compressed decodes to the pixels funpack writes for it (smoothed
// when the file's SMOOTH asks), and damaged codes are refused or at least
// decoded within their bounds, writing every value.
#include "tile_hcompress.h"

#include <gtest/gtest.h>

#include "files.h"
#include "fits_bytes.h"
#include "fz_tiles.h"
#include "tiled_fixtures.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const size_t CARD = 80, BLOCK = 2880;
const size_t HEADER_BYTES = 25; // of an HCOMPRESS code, before its bits

// The same pseudo-random numbers on every run and every platform.
struct random_bits {
    uint64_t state;
};

uint64_t next_random(random_bits *r)
{
    uint64_t z = (r->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A number in [lo, hi].
long long random_between(random_bits *r, long long lo, long long hi)
{
    return lo + (long long)(next_random(r) % (uint64_t)(hi - lo + 1));
}

// Noise fills the range; a gradient rises across it with a little noise,
// so its high planes are mostly empty and coded as quadtrees; spikes are a
// flat floor with a few pixels at the range's ends.
enum image_kind { NOISE, GRADIENT, SPIKES };

std::vector<double> make_values(image_kind kind, int width, int height, long long lo,
                                long long hi, uint64_t seed)
{
    random_bits r = {seed};
    std::vector<double> v((size_t)width * (size_t)height);
    const long long span = hi - lo;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            long long value = 0;
            if (kind == NOISE) {
                value = random_between(&r, lo, hi);
            } else if (kind == GRADIENT) {
                const long long wiggle = span / 64 + 1;
                const long long base = lo + wiggle +
                                       (span - 2 * wiggle) / 2 * x / (width - 1) +
                                       (span - 2 * wiggle) / 2 * y / (height - 1);
                value = base + random_between(&r, -wiggle, wiggle);
            } else {
                const long long pick = random_between(&r, 0, 40);
                value = pick == 0 ? hi : pick == 1 ? lo : lo + span / 3;
            }
            v[(size_t)y * (size_t)width + (size_t)x] = (double)value;
        }
    }
    return v;
}

// The pixels of the primary image of a FITS file (BITPIX 8, 16 or 32).
std::vector<int64_t> primary_pixels(const std::string &fits, int bitpix)
{
    size_t end = 0;
    while (fits.compare(end, 8, "END     ") != 0) {
        end += CARD;
        if (end >= fits.size())
            throw std::runtime_error("no END card");
    }
    size_t at = (end / BLOCK + 1) * BLOCK;
    const size_t bytes = (size_t)bitpix / 8;
    std::vector<int64_t> pixels;
    for (; at + bytes <= fits.size(); at += bytes) {
        uint32_t u = 0;
        for (size_t i = 0; i < bytes; i++)
            u = u << 8 | (unsigned char)fits[at + i];
        if (bitpix == 8)
            pixels.push_back(u);
        else if (bitpix == 16)
            pixels.push_back((int16_t)u);
        else
            pixels.push_back((int32_t)u);
    }
    return pixels;
}

int header_number(const std::string &header, const char *keyword)
{
    const std::string value = fz_keyword(header, keyword);
    if (value.empty())
        throw std::runtime_error(std::string("no ") + keyword);
    return atoi(value.c_str());
}

// One tile of a .fz: its code and shape, and where it sits in the image.
struct fz_tile {
    std::string code;
    long long rows, cols, first_row, first_col;
};

// The tiles of fz's table in order: ZTILE1 columns by ZTILE2 rows, short
// at the image's right and bottom edges.
std::vector<fz_tile> tiles_of(const fz_tile_table &table)
{
    const int width = header_number(table.header, "ZNAXIS1");
    const int height = header_number(table.header, "ZNAXIS2");
    const int tile_cols = header_number(table.header, "ZTILE1");
    const int tile_rows = header_number(table.header, "ZTILE2");
    const int across = (width + tile_cols - 1) / tile_cols;
    std::vector<fz_tile> tiles;
    for (size_t t = 0; t < table.tiles.size(); t++) {
        const int first_col = (int)(t % (size_t)across) * tile_cols;
        const int first_row = (int)(t / (size_t)across) * tile_rows;
        tiles.push_back({table.tiles[t], std::min(tile_rows, height - first_row),
                         std::min(tile_cols, width - first_col), first_row, first_col});
    }
    return tiles;
}

// The pixels of tile from the image's pixels, width to a row.
std::vector<int64_t> tile_pixels(const std::vector<int64_t> &image, int width,
                                 const fz_tile &tile)
{
    std::vector<int64_t> v;
    for (long long r = 0; r < tile.rows; r++) {
        for (long long c = 0; c < tile.cols; c++)
            v.push_back(image[(size_t)((tile.first_row + r) * width + tile.first_col + c)]);
    }
    return v;
}

int decode(const std::string &code, long long rows, long long cols, int smooth,
           std::vector<int64_t> *out)
{
    out->assign((size_t)(rows * cols), 0);
    return hcompress_decode((const unsigned char *)code.data(), code.size(), rows, cols, smooth,
                            out->data());
}

struct fpack_case {
    const char *name;
    int bitpix, width, height;
    const char *flags;
    image_kind kind;
    long long lo, hi;
};

// Lossless and lossy ("-s 4": the scale is 4 times the tile's noise), in
// whole-image tiles, fpack's own 16-row tiles and tiles asked for (which
// fpack widens so that no edge tile is under 4 pixels), with odd sides.
const fpack_case fpack_cases[] = {
    {"8-bit noise, one tile", 8, 37, 29, "-h", NOISE, 0, 255},
    {"8-bit gradient, lossy", 8, 40, 33, "-h -s 4", GRADIENT, 30, 220},
    {"16-bit noise, tiles of 7 x 5 asked", 16, 37, 29, "-h -t 7,5", NOISE, -200, 200},
    {"16-bit gradient, 16-row tiles", 16, 61, 70, "-h", GRADIENT, -20000, 20000},
    {"16-bit spikes, one square tile", 16, 64, 64, "-h -t 64,64", SPIKES, -32768, 32767},
    {"16-bit gradient, lossy", 16, 61, 70, "-h -s 4", GRADIENT, -20000, 20000},
    {"16-bit gradient, lossy, tiles of 13 x 11", 16, 50, 47, "-h -s 4 -t 13,11", GRADIENT, 0,
     30000},
    {"32-bit noise over the whole range", 32, 37, 29, "-h", NOISE, INT32_MIN, INT32_MAX},
    {"32-bit spikes, one tile", 32, 100, 90, "-h -t 100,90", SPIKES, INT32_MIN, INT32_MAX},
    {"32-bit gradient, lossy, tiles of 9 x 8", 32, 45, 31, "-h -s 4 -t 9,8", GRADIENT,
     -1000000000, 1000000000},
    {"32-bit gradient, lossy, one tile", 32, 33, 35, "-h -s 4 -t 33,35", GRADIENT, -5000000,
     5000000},
    // Wide tiles of values near the ends of 16 bits, whose first sums come
    // within 8 % of 2^31, the most a 32-bit transform could hold (the lossy
    // one keeps clear of the end, where funpack would clip).
    {"16-bit near the top, one tile of 4 x 32768", 16, 32768, 4, "-h -t 32768,4", NOISE, 32000,
     32767},
    {"16-bit near the bottom, lossy, one tile of 4 x 32768", 16, 32768, 4,
     "-h -s 4 -t 32768,4", NOISE, -31000, -30000},
};

// A case compressed: the .fz's path, its tiles and the image's width.
struct packed {
    std::string fz_path, header;
    std::vector<fz_tile> tiles;
    int width;
};

packed pack(const fpack_case &c, int number)
{
    const std::string fits =
        fits_image(c.bitpix, {c.width, c.height},
                   make_values(c.kind, c.width, c.height, c.lo, c.hi, 1000 + (uint64_t)number));
    packed p;
    p.fz_path = fpack_fixture("hcompress" + std::to_string(number), fits, c.flags);
    const fz_tile_table table = fz_tiles(file_bytes(p.fz_path));
    EXPECT_EQ(fz_keyword(table.header, "ZCMPTYPE"), "HCOMPRESS_1");
    p.header = table.header;
    p.tiles = tiles_of(table);
    p.width = c.width;
    return p;
}

// Every tile decoded with smooth, against the image funpack makes of
// fz_path.  Returns how many tiles were checked.
size_t check_tiles(const packed &p, const std::string &fz_path, int bitpix, int smooth)
{
    const std::vector<int64_t> image =
        primary_pixels(file_bytes(funpack_file(fz_path)), bitpix);
    size_t checked = 0;
    for (size_t t = 0; t < p.tiles.size(); t++) {
        const fz_tile &tile = p.tiles[t];
        SCOPED_TRACE("tile " + std::to_string(t) + " of " + std::to_string(tile.rows) + " x " +
                     std::to_string(tile.cols));
        std::vector<int64_t> out;
        EXPECT_EQ(decode(tile.code, tile.rows, tile.cols, smooth, &out), 1);
        EXPECT_EQ(out, tile_pixels(image, p.width, tile));
        checked++;
    }
    return checked;
}

// The code's scale, from its header.
long long code_scale(const std::string &code)
{
    long long s = 0;
    for (size_t i = 10; i < 14; i++)
        s = s << 8 | (unsigned char)code[i];
    return s;
}

TEST(HcompressDecode, FpackCodesDecodeAsFunpackWrites)
{
    REQUIRE_FPACK_TOOLS();
    int number = 0;
    for (const fpack_case &c : fpack_cases) {
        SCOPED_TRACE(std::string(c.name) + ", fpack " + c.flags);
        const packed p = pack(c, number++);
        EXPECT_GT(check_tiles(p, p.fz_path, c.bitpix, 0), 0u);
    }
}

// The .fz with its SMOOTH parameter set to 1: funpack then smooths as it
// decodes.
std::string with_smoothing(const packed &p, const std::string &name)
{
    EXPECT_EQ(fz_keyword(p.header, "ZNAME2"), "SMOOTH");
    std::string fz = file_bytes(p.fz_path);
    const size_t card = fz.find("ZVAL2   = ");
    if (card == std::string::npos || card % CARD != 0)
        throw std::runtime_error("no ZVAL2 card");
    const std::string value = fz.substr(card + 10, 20);
    EXPECT_EQ(value.find_first_not_of(' '), 19u) << "ZVAL2 is '" << value << "'";
    fz[card + 29] = '1';
    return write_temp_file(name + "-smooth.fz", fz);
}

TEST(HcompressDecode, SmoothingMatchesFunpackWithSmoothSet)
{
    REQUIRE_FPACK_TOOLS();
    int number = 0;
    for (const fpack_case &c : fpack_cases) {
        number++;
        if (std::string(c.flags).find("-s") == std::string::npos)
            continue;
        SCOPED_TRACE(std::string(c.name) + ", fpack " + c.flags + ", SMOOTH 1");
        const packed p = pack(c, 100 + number);
        const std::string smoothed_path =
            with_smoothing(p, "hcompress" + std::to_string(100 + number));
        check_tiles(p, smoothed_path, c.bitpix, 1);
        // The smoothing must have done something for the case to count.
        const std::vector<int64_t> plain =
            primary_pixels(file_bytes(funpack_file(p.fz_path)), c.bitpix);
        const std::vector<int64_t> smoothed =
            primary_pixels(file_bytes(funpack_file(smoothed_path)), c.bitpix);
        EXPECT_NE(plain, smoothed);
        EXPECT_GT(code_scale(p.tiles[0].code), 1);
    }
}

// Codes of four kinds: a lossless one with quadtree-coded planes, a lossy
// one, one of noise with planes written out, and small lossy tiles.
std::vector<fz_tile> damage_fixtures()
{
    const fpack_case cases[] = {
        {"gradient", 16, 23, 17, "-h", GRADIENT, -20000, 20000},
        {"lossy", 32, 21, 18, "-h -s 4", GRADIENT, -1000000, 1000000},
        {"noise", 8, 9, 14, "-h", NOISE, 0, 255},
        {"small tiles", 16, 30, 20, "-h -s 4 -t 10,5", GRADIENT, -300, 300},
    };
    std::vector<fz_tile> codes;
    int number = 200;
    for (const fpack_case &c : cases) {
        const packed p = pack(c, number++);
        codes.insert(codes.end(), p.tiles.begin(), p.tiles.end());
    }
    return codes;
}

TEST(HcompressDecode, EveryCutOfACodeIsRefused)
{
    REQUIRE_FPACK_TOOLS();
    for (const fz_tile &tile : damage_fixtures()) {
        SCOPED_TRACE(std::to_string(tile.rows) + " x " + std::to_string(tile.cols));
        std::vector<int64_t> out;
        ASSERT_EQ(decode(tile.code, tile.rows, tile.cols, 0, &out), 1);
        for (size_t size = 0; size < tile.code.size(); size++) {
            // On the heap at its own size, so that ASan sees a read past it.
            std::vector<unsigned char> cut(tile.code.begin(), tile.code.begin() + (long)size);
            out.assign((size_t)(tile.rows * tile.cols), 0);
            EXPECT_EQ(hcompress_decode(cut.data(), size, tile.rows, tile.cols, 0, out.data()), 0)
                << "cut to " << size << " of " << tile.code.size() << " bytes";
        }
    }
}

// Decodes code twice into outputs filled beforehand with two different
// patterns and followed by guard values: nothing past the tile may be
// written, and a code taken must have written every value the same.  The
// result goes to *took.
void check_bounded(const std::vector<unsigned char> &code, long long rows, long long cols,
                   int smooth, int *took)
{
    const size_t pixels = (size_t)(rows * cols), guard = 16;
    std::vector<int64_t> first(pixels + guard, 0x5A5A5A5A5A5A5A5Ell);
    std::vector<int64_t> second(pixels + guard, -0x2121212121212122ll);
    *took = hcompress_decode(code.data(), code.size(), rows, cols, smooth, first.data());
    const int again =
        hcompress_decode(code.data(), code.size(), rows, cols, smooth, second.data());
    ASSERT_EQ(*took, again);
    ASSERT_TRUE(*took == 0 || *took == 1) << *took;
    for (size_t i = pixels; i < pixels + guard; i++) {
        ASSERT_EQ(first[i], 0x5A5A5A5A5A5A5A5Ell) << "written past the tile";
        ASSERT_EQ(second[i], -0x2121212121212122ll) << "written past the tile";
    }
    if (*took == 1) {
        first.resize(pixels);
        second.resize(pixels);
        ASSERT_EQ(first, second) << "a value left unwritten";
    }
}

TEST(HcompressDecode, MutatedCodesStayInBoundsAndWriteEveryValue)
{
    REQUIRE_FPACK_TOOLS();
    const std::vector<fz_tile> fixtures = damage_fixtures();
    random_bits r = {77};
    int refused = 0, taken = 0;
    for (int round = 0; round < 4000; round++) {
        const fz_tile &tile = fixtures[round % fixtures.size()];
        std::vector<unsigned char> code(tile.code.begin(), tile.code.end());
        const size_t n = code.size();
        switch (round % 4) {
        case 0: // a few bytes flipped anywhere
            for (long long k = random_between(&r, 1, 3); k > 0; k--)
                code[(size_t)random_between(&r, 0, (long long)n - 1)] ^=
                    (unsigned char)random_between(&r, 1, 255);
            break;
        case 1: // a byte of the bits flipped: the header stays sound
            code[(size_t)random_between(&r, HEADER_BYTES, (long long)n - 1)] ^=
                (unsigned char)random_between(&r, 1, 255);
            break;
        case 2: // garbage from some point of the bits on, of any length
            code.resize((size_t)random_between(&r, HEADER_BYTES, 2 * (long long)n));
            for (size_t i = (size_t)random_between(&r, HEADER_BYTES, (long long)code.size());
                 i < code.size(); i++)
                code[i] = (unsigned char)next_random(&r);
            break;
        default: // other plane counts and scales
            code[22 + (size_t)random_between(&r, 0, 2)] = (unsigned char)random_between(&r, 0, 70);
            code[10 + (size_t)random_between(&r, 0, 3)] = (unsigned char)next_random(&r);
            break;
        }
        SCOPED_TRACE("round " + std::to_string(round));
        int took = 0;
        check_bounded(code, tile.rows, tile.cols, round % 3 == 0, &took);
        if (HasFatalFailure())
            return;
        (took == 1 ? taken : refused)++;
    }
    // Both outcomes must have come up, or the mutations missed the decoder.
    EXPECT_GT(refused, 0);
    EXPECT_GT(taken, 0);
}

void put_be32(std::string *code, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        (*code)[at + (size_t)i] = (char)(v >> (24 - 8 * i));
}

TEST(HcompressDecode, HeaderAndStreamFaultsAreRefused)
{
    REQUIRE_FPACK_TOOLS();
    // A tile of 29 rows by 37 columns, lossless, and a lossy one.
    const fpack_case plain_case = {"", 16, 37, 29, "-h", GRADIENT, -20000, 20000};
    const fpack_case lossy_case = {"", 32, 37, 29, "-h -s 4", GRADIENT, -1000000, 1000000};
    const fz_tile plain = pack(plain_case, 300).tiles.at(0);
    const fz_tile lossy = pack(lossy_case, 301).tiles.at(0);
    ASSERT_EQ(plain.rows, 29);
    ASSERT_EQ(plain.cols, 37);
    ASSERT_GT(code_scale(lossy.code), 1);
    ASSERT_GT(plain.code[22], 0);
    const long long pixels = plain.rows * plain.cols;

    struct fault {
        const char *name;
        std::string code;
        long long rows, cols;
    };
    std::vector<fault> faults;
    auto edited = [](std::string c, size_t at, const std::string &bytes) {
        c.replace(at, bytes.size(), bytes);
        return c;
    };
    faults.push_back({"a wrong magic number", edited(plain.code, 1, "\x98"), 29, 37});
    faults.push_back({"rows and columns swapped", plain.code, 37, 29});
    std::string taller = plain.code;
    put_be32(&taller, 2, 30);
    faults.push_back({"one row more in the code", taller, 29, 37});
    std::string one_high = plain.code;
    put_be32(&one_high, 2, 1);
    put_be32(&one_high, 6, (uint32_t)pixels);
    faults.push_back({"a tile one pixel high", one_high, 1, pixels});
    std::string one_wide = plain.code;
    put_be32(&one_wide, 2, (uint32_t)pixels);
    put_be32(&one_wide, 6, 1);
    faults.push_back({"a tile one pixel wide", one_wide, pixels, 1});
    faults.push_back({"64 bit planes", edited(plain.code, 22, "\x40"), 29, 37});
    faults.push_back({"63 bit planes times a scale of 2", edited(edited(plain.code, 22, "\x3F"), 10,
                                                                 std::string("\0\0\0\2", 4)),
                      29, 37});
    faults.push_back(
        {"a sum past 64 bits once scaled", edited(lossy.code, 14, "\x7F\xFF\xFF"), 29, 37});
    for (unsigned format = 1; format < 15; format++) {
        std::string c = plain.code;
        c[HEADER_BYTES] = (char)(format << 4 | ((unsigned char)c[HEADER_BYTES] & 15));
        faults.push_back({"a plane format other than 0 and 15", c, 29, 37});
    }
    // With no planes, the first nybble must be the end marker.
    std::string no_planes = plain.code.substr(0, HEADER_BYTES + 1);
    no_planes.replace(22, 3, std::string(3, '\0'));
    no_planes[HEADER_BYTES] = '\xF0';
    faults.push_back({"no end marker", no_planes, 29, 37});

    for (const fault &f : faults) {
        SCOPED_TRACE(f.name);
        std::vector<int64_t> out((size_t)(f.rows * f.cols));
        EXPECT_EQ(hcompress_decode((const unsigned char *)f.code.data(), f.code.size(), f.rows,
                                   f.cols, 0, out.data()),
                  0);
    }
    // The same code with its end marker, and the sound ones, are taken.
    no_planes[HEADER_BYTES] = '\0';
    std::vector<int64_t> out;
    EXPECT_EQ(decode(no_planes, 29, 37, 0, &out), 1);
    EXPECT_EQ(decode(plain.code, 29, 37, 0, &out), 1);
    EXPECT_EQ(decode(lossy.code, 29, 37, 1, &out), 1);

    // A side past 2^30 is refused before anything is written.
    std::string huge = plain.code;
    put_be32(&huge, 2, 2);
    put_be32(&huge, 6, (1u << 30) + 2);
    int64_t small[4] = {0, 0, 0, 0};
    EXPECT_EQ(hcompress_decode((const unsigned char *)huge.data(), huge.size(), 2,
                               (1LL << 30) + 2, 0, small),
              0);
}

} // namespace
