#include "tile_rice.h"
#include "tile_plio.h"

#include "files.h"
#include "fits_bytes.h"
#include "fz_tiles.h"
#include "tiled_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const size_t CARD = 80, BLOCK = 2880;

// A repeatable stream of pseudo-random numbers for noise and mutations.
struct noise {
    uint64_t state;
};

uint32_t next_noise(noise *n)
{
    n->state = n->state * 6364136223846793005ull + 1442695040888963407ull;
    return (uint32_t)(n->state >> 33);
}

// An image's pixels as funpack wrote them: the first HDU's data, one
// integer per pixel, row after row.
struct funpacked {
    int bitpix;
    long long cols, rows;
    std::vector<long long> pixels;
};

long long header_number(const std::string &header, const std::string &keyword, long long fallback)
{
    const std::string v = fz_keyword(header, keyword);
    return v.empty() ? fallback : std::stoll(v);
}

funpacked read_funpacked(const std::string &file)
{
    size_t end = 0;
    while (file.compare(end, 8, "END     ") != 0)
        end += CARD;
    const std::string header = file.substr(0, end + CARD);
    funpacked f;
    f.bitpix = (int)header_number(header, "BITPIX", 0);
    f.cols = header_number(header, "NAXIS1", 0);
    f.rows = header_number(header, "NAXIS2", 1);
    const size_t bytes = (size_t)(f.bitpix / 8);
    size_t at = (end + CARD + BLOCK - 1) / BLOCK * BLOCK;
    for (long long i = 0; i < f.cols * f.rows; i++, at += bytes) {
        uint64_t v = 0;
        for (size_t b = 0; b < bytes; b++)
            v = v << 8 | (unsigned char)file.at(at + b);
        const long long n = f.bitpix == 8    ? (long long)v
                            : f.bitpix == 16 ? (long long)(int16_t)v
                                             : (long long)(int32_t)v;
        f.pixels.push_back(n);
    }
    return f;
}

// The value of a compression parameter (ZNAMEn / ZVALn) of a table.
long long compression_parameter(const std::string &header, const std::string &name,
                                long long fallback)
{
    for (int n = 1;; n++) {
        const std::string key = fz_keyword(header, "ZNAME" + std::to_string(n));
        if (key.empty())
            return fallback;
        if (key == name)
            return header_number(header, "ZVAL" + std::to_string(n), fallback);
    }
}

// One tile of an fpack'd image: its code as stored and, when the image is
// of integers, the pixels funpack wrote for it, row after row.
struct tile_case {
    std::string code;
    std::vector<long long> want;
};

struct packed_image {
    std::string header; // the table's
    std::vector<tile_case> tiles;
};

// Compresses fits with fpack's flags and pairs each tile's code with
// funpack's pixels of the tile (none for floats).
packed_image pack(const std::string &name, const std::string &fits, const std::string &flags)
{
    const std::string fz = fpack_fixture(name, fits, flags);
    const fz_tile_table table = fz_tiles(file_bytes(fz));
    packed_image p;
    p.header = table.header;
    const long long cols = header_number(table.header, "ZNAXIS1", 0);
    const long long rows = header_number(table.header, "ZNAXIS2", 1);
    const long long tile_cols = header_number(table.header, "ZTILE1", cols);
    const long long tile_rows = header_number(table.header, "ZTILE2", 1);
    const long long across = (cols + tile_cols - 1) / tile_cols;
    const bool floats = header_number(table.header, "ZBITPIX", 0) < 0;
    funpacked image = {};
    if (!floats)
        image = read_funpacked(file_bytes(funpack_file(fz)));
    for (size_t t = 0; t < table.tiles.size(); t++) {
        tile_case c;
        c.code = table.tiles[t];
        if (!floats) {
            const long long x0 = (long long)t % across * tile_cols;
            const long long y0 = (long long)t / across * tile_rows;
            for (long long y = y0; y < std::min(rows, y0 + tile_rows); y++) {
                for (long long x = x0; x < std::min(cols, x0 + tile_cols); x++)
                    c.want.push_back(image.pixels[(size_t)(y * cols + x)]);
            }
        }
        p.tiles.push_back(c);
    }
    return p;
}

long long tile_pixels(const std::string &header, size_t tile)
{
    const long long cols = header_number(header, "ZNAXIS1", 0);
    const long long rows = header_number(header, "ZNAXIS2", 1);
    const long long tile_cols = header_number(header, "ZTILE1", cols);
    const long long tile_rows = header_number(header, "ZTILE2", 1);
    const long long across = (cols + tile_cols - 1) / tile_cols;
    const long long x0 = (long long)tile % across * tile_cols;
    const long long y0 = (long long)tile / across * tile_rows;
    return (std::min(cols, x0 + tile_cols) - x0) * (std::min(rows, y0 + tile_rows) - y0);
}

const unsigned char *bytes_of(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Bytes from a string of '0' and '1' (blanks ignored), the first bit in
// the top bit of the first byte, the last byte padded with zeros.
std::string bits(const std::string &text)
{
    std::string out;
    int n = 0;
    unsigned byte = 0;
    for (char c : text) {
        if (c == ' ')
            continue;
        byte = byte << 1 | (c == '1');
        if (++n % 8 == 0) {
            out.push_back((char)byte);
            byte = 0;
        }
    }
    if (n % 8 != 0)
        out.push_back((char)(byte << (8 - n % 8)));
    return out;
}

// Runs a decoder into two buffers filled differently beforehand, with
// guards after the pixels: whatever the input, nothing past the pixels is
// written, and a success writes every pixel (both buffers agree).  Returns
// the decoder's result.
template <class Decode>
int decode_checked(long long pixels, Decode decode, std::vector<int32_t> *got)
{
    const int32_t GUARD = 0x5A5A5A5A;
    std::vector<int32_t> a((size_t)pixels + 4, GUARD), b((size_t)pixels + 4, GUARD);
    std::fill(a.begin(), a.begin() + pixels, 0x11111111);
    std::fill(b.begin(), b.begin() + pixels, -0x22222222);
    const int ra = decode(a.data()), rb = decode(b.data());
    EXPECT_EQ(ra, rb);
    for (size_t i = (size_t)pixels; i < a.size(); i++) {
        EXPECT_EQ(a[i], GUARD);
        EXPECT_EQ(b[i], GUARD);
    }
    if (ra == 1) {
        a.resize((size_t)pixels);
        b.resize((size_t)pixels);
        EXPECT_EQ(a, b);
    }
    if (got != nullptr) {
        a.resize((size_t)pixels);
        *got = a;
    }
    return ra;
}

std::vector<long long> widened(const std::vector<int32_t> &v)
{
    return std::vector<long long>(v.begin(), v.end());
}

// --- Rice ------------------------------------------------------------------

// Images of every pixel width with flat runs (blocks of no differences),
// noise and jumps (blocks written out whole), and, at 32 bits, differences
// that wrap.
std::string rice_image(int bitpix, int cols, int rows)
{
    noise n = {(uint64_t)bitpix * 7919 + (uint64_t)cols};
    std::vector<double> values;
    for (int i = 0; i < cols * rows; i++) {
        const uint32_t r = next_noise(&n);
        double v;
        if (i % 97 < 40)
            v = 17; // flat
        else if (i % 97 < 70)
            v = (i % 97) * 3 + (int)(r % 5); // gentle
        else
            v = (double)r; // anything
        if (bitpix == 8)
            v = (double)((long long)v % 256);
        else if (bitpix == 16)
            v = (double)((long long)v % 65536 - 32768);
        else if (i % 97 >= 70)
            v = i % 2 == 0 ? 2147483647.0 - (r % 3) : -2147483648.0 + (r % 3);
        // Lone spikes in quiet blocks: runs of zeros longer than a word,
        // and at the ends of rows, at the ends of codes.
        if (i % 97 == 20 || i % cols == cols - 1)
            v = bitpix == 8 ? 250 : 30000 + (i % 7);
        values.push_back(v);
    }
    return fits_image(bitpix, {cols, rows}, values);
}

std::string float_image(int cols, int rows)
{
    noise n = {12345};
    std::vector<double> values;
    for (int i = 0; i < cols * rows; i++)
        values.push_back(100.0 + (i % cols) * 0.5 + (double)(next_noise(&n) % 1000) / 97.0);
    return fits_image(-32, {cols, rows}, values);
}

struct rice_fixture {
    const char *name;
    int bitpix;
    const char *flags;
};

const rice_fixture RICE_FIXTURES[] = {
    {"u8-rows", 8, "-r"},          {"u8-7x3", 8, "-r -t 7,3"},
    {"u8-whole", 8, "-r -t 37,29"}, {"s16-rows", 16, "-r"},
    {"s16-7x3", 16, "-r -t 7,3"},  {"s16-whole", 16, "-r -t 37,29"},
    {"s32-rows", 32, "-r"},        {"s32-7x3", 32, "-r -t 7,3"},
    {"s32-whole", 32, "-r -t 37,29"}, {"f32-q4-rows", -32, "-r -q 4"},
    {"f32-q4-7x3", -32, "-r -q 4 -t 7,3"}, {"f32-q4-whole", -32, "-r -q 4 -t 37,29"},
};

// The code's first size bytes are copied to a block of just that size, so
// that AddressSanitizer sees any read past them.
int rice_of(const std::string &code, size_t size, long long pixels, int block, int bytepix,
            std::vector<int32_t> *got)
{
    const std::vector<unsigned char> exact(code.begin(), code.begin() + (long)size);
    return decode_checked(
        pixels,
        [&](int32_t *out) { return rice_decode(exact.data(), size, pixels, block, bytepix, out); },
        got);
}

TEST(RiceDecode, FpackCodesDecodeAsFunpackWritesAndEveryCutIsRefused)
{
    REQUIRE_FPACK_TOOLS();
    for (const rice_fixture &f : RICE_FIXTURES) {
        SCOPED_TRACE(f.name);
        const std::string fits = f.bitpix < 0 ? float_image(37, 29) : rice_image(f.bitpix, 37, 29);
        const packed_image p = pack(std::string("rice-") + f.name, fits, f.flags);
        ASSERT_EQ(fz_keyword(p.header, "ZCMPTYPE"), "RICE_1");
        const int block = (int)compression_parameter(p.header, "BLOCKSIZE", 32);
        const int bytepix = (int)compression_parameter(p.header, "BYTEPIX", 4);
        EXPECT_EQ(bytepix, f.bitpix == 8 ? 1 : f.bitpix == 16 ? 2 : 4);
        size_t rice_tiles = 0;
        for (size_t t = 0; t < p.tiles.size(); t++) {
            SCOPED_TRACE("tile " + std::to_string(t));
            const tile_case &c = p.tiles[t];
            const long long pixels = tile_pixels(p.header, t);
            if (f.bitpix < 0 && c.code.empty()) {
                // Too few pixels to quantize: stored losslessly in another
                // column.
                continue;
            }
            rice_tiles++;
            std::vector<int32_t> got;
            ASSERT_EQ(rice_of(c.code, c.code.size(), pixels, block, bytepix, &got), 1);
            if (f.bitpix > 0) {
                EXPECT_EQ(widened(got), c.want);
            }
            // Trailing bytes are allowed.
            const std::string longer = c.code + std::string(9, '\xff');
            std::vector<int32_t> again;
            EXPECT_EQ(rice_of(longer, longer.size(), pixels, block, bytepix, &again), 1);
            EXPECT_EQ(again, got);
            for (size_t cut = 0; cut < c.code.size(); cut++) {
                // The bytes after the cut hold what the code ends in, so a
                // decoder reading past its size would find them.
                ASSERT_EQ(rice_of(c.code, cut, pixels, block, bytepix, nullptr), 0) << "cut " << cut;
            }
        }
        EXPECT_GT(rice_tiles, p.tiles.size() / 2);
    }
}

// Codes built bit by bit from the format: the first pixel; per block the
// fs field (fs + 1: 0 for a block of no differences, the largest for
// differences written whole); per pixel of a coded block the folded
// difference d (2x for x >= 0, -2x - 1 below) as d >> fs zeros, a one, and
// d's low fs bits.
struct rice_code_case {
    const char *name;
    std::string code;
    long long pixels;
    int block;
    int bytepix;
    std::vector<int32_t> want;
};

const rice_code_case RICE_CODES[] = {
    // 10 12 11 | 11 11 in blocks of 3: fs 1 with d = 0, 4, 1; then none.
    {"u8 blocks of 3", std::string("\x0a", 1) + bits("010 1 0 001 0 1 1 000"), 5, 3, 1,
     {10, 12, 11, 11, 11}},
    // The same bytes in blocks of 32 run out in the second pixel's run.
    {"u8 the same in blocks of 32", std::string("\x0a", 1) + bits("010 1 0 001 0 1 1 000"), 5,
     32, 1, {}},
    // 250 then +10 wraps to 4 in a byte: fs 6 (written whole) d = 20.
    {"u8 wraps", std::string("\xfa", 1) + bits("111 00000000 00010100"), 2, 2, 1, {250, 4}},
    // 32767, +1 wraps to -32768, -1: whole (fs 14) d = 0, 2; then fs 0, d = 1.
    {"s16 wraps, blocks of 2", std::string("\x7f\xff", 2) +
                                   bits("1111 0000000000000000 0000000000000010 0001 01"),
     3, 2, 2, {32767, -32768, 32767}},
    // -5, then +7 (d = 14) with fs 2 in blocks of 1.
    {"s32 blocks of 1", std::string("\xff\xff\xff\xfb", 4) + bits("00000 00011 0001 10"), 2, 1,
     4, {-5, 2}},
    // INT32_MAX, +1 wraps: fs 25, written whole, d = 2.
    {"s32 wraps", std::string("\x7f\xff\xff\xff", 4) +
                      bits("11010 00000000000000000000000000000000 "
                           "00000000000000000000000000000010"),
     2, 2, 4, {INT32_MAX, INT32_MIN}},
    // 0, then +50 (d = 100) with fs 0: a run of 100 zeros, longer than a
    // word of bits.
    {"s32 long run", std::string(4, '\0') + bits("00001 1 " + std::string(100, '0') + "1"), 2,
     32, 4, {0, 50}},
    // fs fields 27 to 31 (fs 26 to 30) are left by four bytes a pixel, and
    // written by no encoder.
    {"s32 fs 30", std::string(4, '\0') + bits("11111 1 0000000000 0000000000 0000000000"), 2,
     32, 4, {}},
    {"u8 no pixels", "", 0, 32, 1, {}},
};

TEST(RiceDecode, HandBuiltCodesOfAnyBlockSize)
{
    for (const rice_code_case &c : RICE_CODES) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> got;
        const int ok = rice_of(c.code, c.code.size(), c.pixels, c.block, c.bytepix, &got);
        const bool want_ok = !c.want.empty() || c.pixels == 0;
        ASSERT_EQ(ok, want_ok ? 1 : 0);
        if (want_ok) {
            EXPECT_EQ(got, c.want);
        }
        for (size_t cut = 0; want_ok && cut < c.code.size(); cut++)
            EXPECT_EQ(rice_of(c.code, cut, c.pixels, c.block, c.bytepix, nullptr), 0) << cut;
    }
}

// Runs of zeros longer than the bits at hand, ending in the code's last
// bytes at every alignment: 0, then k pixels of no difference (a one each)
// to shift the run, then a pixel of +run / 2 (run zeros and a one, fs 0).
TEST(RiceDecode, LongRunsAtTheEndOfTheCode)
{
    for (int k = 0; k < 8; k++) {
        for (int run = 40; run <= 80; run += 2) {
            SCOPED_TRACE("shift " + std::to_string(k) + " run " + std::to_string(run));
            const std::string code = std::string(2, '\0') + bits("0001 1 " + std::string((size_t)k, '1') +
                                                                  std::string((size_t)run, '0') + "1");
            std::vector<int32_t> want((size_t)k + 2, 0);
            want.back() = run / 2;
            std::vector<int32_t> got;
            ASSERT_EQ(rice_of(code, code.size(), k + 2, 32, 2, &got), 1);
            EXPECT_EQ(got, want);
            EXPECT_EQ(rice_of(code, code.size() - 1, k + 2, 32, 2, nullptr), 0);
        }
    }
}

TEST(RiceDecode, RefusesParametersOutOfRange)
{
    const std::string code = std::string("\x0a", 1) + bits("000");
    struct { const char *name; long long pixels; int block, bytepix; } cases[] = {
        {"block 0", 2, 0, 1},          {"block -32", 2, -32, 1},
        {"block past 2^30", 2, (1 << 30) + 1, 1}, {"bytepix 3", 2, 32, 3},
        {"bytepix 8", 2, 32, 8},       {"pixels -1", -1, 32, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t out[4] = {7, 7, 7, 7};
        EXPECT_EQ(rice_decode(bytes_of(code), code.size(), c.pixels, c.block, c.bytepix, out), 0);
    }
    std::vector<int32_t> got;
    EXPECT_EQ(rice_of(code, code.size(), 2, 1 << 30, 1, &got), 1);
    EXPECT_EQ(got, std::vector<int32_t>({10, 10}));
}

TEST(RiceDecode, MutatedAndRandomCodesStayInBounds)
{
    noise n = {99};
    const std::string fits16 = rice_image(16, 37, 29);
    std::vector<std::string> seeds;
    for (const rice_code_case &c : RICE_CODES)
        seeds.push_back(c.code);
    if (have_fpack_tools()) {
        const char *const flags[] = {"-r -t 37,29", "-r"};
        for (int k = 0; k < 2; k++) {
            const packed_image p = pack("rice-mutate" + std::to_string(k), fits16, flags[k]);
            seeds.push_back(p.tiles[0].code);
        }
    }
    long long successes = 0, runs = 0;
    for (int round = 0; round < 3000; round++) {
        std::string code = seeds[(size_t)round % seeds.size()];
        if (round % 5 == 4) {
            code.assign(1 + next_noise(&n) % 64, '\0');
            for (char &ch : code)
                ch = (char)next_noise(&n);
        } else if (!code.empty()) {
            for (int k = 0; k < 1 + round % 4; k++)
                code[next_noise(&n) % code.size()] ^= (char)(1 + next_noise(&n) % 255);
        }
        const int bytepix = round % 3 == 0 ? 1 : round % 3 == 1 ? 2 : 4;
        const int block = 1 + (int)(next_noise(&n) % 40);
        const long long pixels = next_noise(&n) % 1200;
        std::vector<int32_t> got;
        const int ok = rice_of(code, code.size(), pixels, block, bytepix, &got);
        runs++;
        successes += ok;
        if (ok == 1) {
            for (int32_t v : got) {
                if (bytepix == 1) {
                    ASSERT_TRUE(v >= 0 && v <= 255) << v;
                } else if (bytepix == 2) {
                    ASSERT_TRUE(v >= INT16_MIN && v <= INT16_MAX) << v;
                }
            }
        }
    }
    // Both outcomes are exercised.
    EXPECT_GT(successes, 0);
    EXPECT_LT(successes, runs);
}

// --- PLIO ------------------------------------------------------------------

// Small non-negative values in runs, single pixels and noise, with values
// above 4095 (set whole, in two words) when the type holds them.
std::string plio_image(int bitpix, int cols, int rows)
{
    noise n = {(uint64_t)bitpix * 31 + 5};
    const long long top = bitpix == 8 ? 255 : bitpix == 16 ? 32767 : 16777215;
    std::vector<double> values;
    for (int i = 0; i < cols * rows; i++) {
        const uint32_t r = next_noise(&n);
        const int phase = i % 61;
        long long v;
        if (phase < 15)
            v = 0;
        else if (phase < 25)
            v = 3 + phase / 5; // runs of small values, steps up
        else if (phase < 35)
            v = r % 4 == 0 ? 0 : r % 9; // noise, lone pixels
        else if (phase < 45)
            v = top - (r % 3) * (phase % 2); // big values, jumps far up
        else if (phase < 50)
            v = top / 2 + (phase % 2) * 4096 + 4095 * (phase % 3); // steps past 4095
        else
            v = 1 + (phase % 7); // small again: far down
        values.push_back((double)std::min(v, top));
    }
    return fits_image(bitpix, {cols, rows}, values);
}

// A row of 4095 zeros and then a lone 1 is written as a single "add 0 and
// write a pixel" instruction, which funpack reads as the pixel alone: the
// row comes back with the 1 first and 4095 zeros at its end.
std::string plio_carry_image()
{
    const int cols = 4100;
    std::vector<double> values(2 * cols, 0.0);
    values[4095] = 1;
    values[4096] = 0;
    values[cols + 10] = 7;
    return fits_image(8, {cols, 2}, values);
}

struct plio_fixture {
    const char *name;
    int bitpix; // 0: the carry image
    const char *flags;
};

const plio_fixture PLIO_FIXTURES[] = {
    {"u8-rows", 8, "-p"},       {"u8-7x3", 8, "-p -t 7,3"},     {"u8-whole", 8, "-p -t 37,29"},
    {"s16-rows", 16, "-p"},     {"s16-7x3", 16, "-p -t 7,3"},   {"s16-whole", 16, "-p -t 37,29"},
    {"s32-rows", 32, "-p"},     {"s32-whole", 32, "-p -t 37,29"}, {"carry", 0, "-p"},
};

// The list's first count words alone, as rice_of's code.
int plio_of(const std::string &list, long long count, long long pixels, std::vector<int32_t> *got)
{
    const std::vector<unsigned char> exact(list.begin(), list.begin() + 2 * count);
    return decode_checked(
        pixels, [&](int32_t *out) { return plio_decode(exact.data(), count, pixels, out); }, got);
}

TEST(PlioDecode, FpackListsDecodeAsFunpackWritesAndEveryCutIsRefused)
{
    REQUIRE_FPACK_TOOLS();
    for (const plio_fixture &f : PLIO_FIXTURES) {
        SCOPED_TRACE(f.name);
        const std::string fits = f.bitpix == 0 ? plio_carry_image() : plio_image(f.bitpix, 37, 29);
        const packed_image p = pack(std::string("plio-") + f.name, fits, f.flags);
        ASSERT_EQ(fz_keyword(p.header, "ZCMPTYPE"), "PLIO_1");
        for (size_t t = 0; t < p.tiles.size(); t++) {
            SCOPED_TRACE("tile " + std::to_string(t));
            const tile_case &c = p.tiles[t];
            const long long count = (long long)c.code.size() / 2;
            const long long pixels = tile_pixels(p.header, t);
            std::vector<int32_t> got;
            ASSERT_EQ(plio_of(c.code, count, pixels, &got), 1);
            EXPECT_EQ(widened(got), c.want);
            // Words past the list's length are allowed.
            const std::string longer = c.code + std::string(6, '\x10');
            std::vector<int32_t> again;
            EXPECT_EQ(plio_of(longer, count + 3, pixels, &again), 1);
            EXPECT_EQ(again, got);
            // fpack stores just the list, so every cut is shorter than the
            // length its header gives.
            for (long long cut = 0; cut < count; cut++)
                ASSERT_EQ(plio_of(c.code, cut, pixels, nullptr), 0) << "cut " << cut;
            // The same list for other numbers of pixels: too many are left
            // unwritten, too few are written past.
            EXPECT_EQ(plio_of(c.code, count, pixels + 1, nullptr), 0);
            EXPECT_EQ(plio_of(c.code, count, pixels - 1, nullptr), 0);
        }
    }
}

// Big-endian words.
std::string words(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) {
        out.push_back((char)((v >> 8) & 0xFF));
        out.push_back((char)(v & 0xFF));
    }
    return out;
}

// Lists built from the format: the current header (nothing, its length 7,
// version -100, the list's length low and high, two words unused), or the
// old one (its length third), then instructions of opcode << 12 | data.
struct plio_list_case {
    const char *name;
    std::string list;
    long long pixels;
    std::vector<int32_t> want; // empty: refused
};

const plio_list_case PLIO_LISTS[] = {
    // Run of 2 zeros; run of 3 of the value (1 at the start); set 4096 + 5
    // and write it after 1 zero (opcode 5); add 2 and write one (6);
    // subtract 4 and write one (7); add 9, subtract 1, then a run of 2.
    {"every opcode", words({0, 7, -100, 17, 0, 0, 0, 0x0002, 0x4003, 0x1005, 1, 0x5002, 0x6002,
                            0x7004, 0x2009, 0x3001, 0x4002}),
     11, {0, 0, 1, 1, 1, 0, 4101, 4103, 4099, 4107, 4107}},
    {"old layout", words({0, 0, 5, 0x4003, 0x0002}), 5, {1, 1, 1, 0, 0}},
    {"length split over two words", words({0, 7, -100, 9, 0, 0, 0, 0x4002, 0x0001}), 3,
     {1, 1, 0}},
    {"no pixels, no instructions", words({0, 7, -100, 7, 0, 0, 0}), 0, {}},
    {"version -99", words({0, 7, -99, 9, 0, 0, 0, 0x4002, 0x0001}), 3, {}},
    {"header of 4 words", words({0, 4, -100, 6, 0, 0x4002, 0x0001}), 3, {}},
    {"length negative", words({0, 7, -100, -9, 0, 0, 0, 0x4002, 0x0001}), 3, {}},
    {"length past the words", words({0, 7, -100, 10, 0, 0, 0, 0x4002, 0x0001}), 3, {}},
    {"length high word set", words({0, 7, -100, 9, 1, 0, 0, 0x4002, 0x0001}), 3, {}},
    {"length inside the header", words({0, 7, -100, 6, 0, 0, 0, 0x4002, 0x0001}), 3, {}},
    {"old layout length 2", words({0, 0, 2, 0x4003}), 3, {}},
    {"too few words", words({0, 7}), 3, {}},
    {"run past the pixels", words({0, 7, -100, 9, 0, 0, 0, 0x4002, 0x0002}), 3, {}},
    {"pixels left over", words({0, 7, -100, 9, 0, 0, 0, 0x4002, 0x0001}), 4, {}},
    {"set value without its word", words({0, 7, -100, 9, 0, 0, 0, 0x4003, 0x1005}), 3, {}},
    {"value below 0", words({0, 7, -100, 9, 0, 0, 0, 0x3002, 0x4003}), 3, {}},
    // Lone pixels (opcodes 6 and 7) leaving the values a list can hold, at
    // the start of the list and after a run of others.
    {"lone pixel below 0", words({0, 7, -100, 8, 0, 0, 0, 0x7002}), 1, {}},
    {"lone pixel of 2^27",
     words({0, 7, -100, 12, 0, 0, 0, 0x1FFF, 32767, 0x6000 | 7, 0x7007, 0x6001}), 3, {}},
    {"lone pixels up to 2^27 - 1",
     words({0, 7, -100, 12, 0, 0, 0, 0x1FF0, 32767, 0x700F, 0x6001, 0x601D}), 3,
     {134217697, 134217698, 134217727}},
    {"negative high word", words({0, 7, -100, 10, 0, 0, 0, 0x1002, -1, 0x4003}), 3, {}},
    {"negative instruction", words({0, 7, -100, 9, 0, 0, 0, 0x4002, -4095}), 3, {}},
    {"short by 4095 without the carried word", words({0, 7, -100, 8, 0, 0, 0, 0x6001}), 4096, {}},
    {"the carried word", words({0, 7, -100, 8, 0, 0, 0, 0x6000}), 4096,
     [] {
         std::vector<int32_t> v(4096, 0);
         v[0] = 1;
         return v;
     }()},
};

TEST(PlioDecode, HandBuiltListsAndDamagedHeaders)
{
    for (const plio_list_case &c : PLIO_LISTS) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> got;
        const long long count = (long long)c.list.size() / 2;
        const bool want_ok = !c.want.empty() || c.pixels == 0;
        ASSERT_EQ(plio_of(c.list, count, c.pixels, &got), want_ok ? 1 : 0);
        if (want_ok) {
            EXPECT_EQ(got, c.want);
        }
    }
}

TEST(PlioDecode, MutatedListsStayInBounds)
{
    noise n = {7};
    std::vector<std::string> seeds;
    for (const plio_list_case &c : PLIO_LISTS)
        seeds.push_back(c.list);
    if (have_fpack_tools()) {
        const packed_image p = pack("plio-mutate", plio_image(16, 37, 29), "-p -t 37,29");
        seeds.push_back(p.tiles[0].code);
    }
    long long successes = 0, runs = 0;
    for (int round = 0; round < 4000; round++) {
        std::string list = seeds[(size_t)round % seeds.size()];
        if (list.empty())
            continue;
        for (int k = 0; k < 1 + round % 3; k++)
            list[next_noise(&n) % list.size()] ^= (char)(1 << (next_noise(&n) % 8));
        const long long count = (long long)list.size() / 2 - (long long)(next_noise(&n) % 2);
        // Each seed in turn with the fixture's pixels and with any number,
        // whatever the number of seeds.
        const bool whole = round / seeds.size() % 2 == 0;
        const long long pixels = whole ? 37 * 29 : next_noise(&n) % 2000;
        std::vector<int32_t> got;
        const int ok = plio_of(list, count, pixels, &got);
        runs++;
        successes += ok;
        if (ok == 1) {
            for (int32_t v : got)
                ASSERT_TRUE(v >= 0 && v < (1 << 27)) << v;
        }
    }
    EXPECT_GT(successes, 0);
    EXPECT_LT(successes, runs);
}

} // namespace
