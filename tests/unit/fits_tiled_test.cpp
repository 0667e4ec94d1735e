// Tile-compressed images: every fpack setting read back byte for byte as
// funpack and imcopy uncompress it, and the errors of damaged tables and tiles.
#include "fits_tiled.h"

#include "converter.h"
#include "source.h"

#include "fits_hdu.h"
#include "files.h"
#include "fits_bytes.h"
#include "fits_samples.h"
#include "tiled_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/resource.h>

// The same pseudo-random sky on every run: a level, a gradient and noise
// of about unit spread, which fpack's quantization needs to see.
struct sky_noise {
    uint32_t state;
};

static double next_noise(sky_noise *n)
{
    double sum = 0;
    for (int i = 0; i < 12; i++) {
        n->state = n->state * 1664525u + 1013904223u;
        sum += (n->state >> 8) / 16777216.0;
    }
    return sum - 6;
}

// NaN of several kinds (quiet, with a payload, negative, signalling): each
// must come out as funpack writes a null pixel, whatever its bits.
static const uint32_t FLOAT_NANS[] = {0x7FC00000u, 0x7FC00001u, 0xFFC00000u, 0x7F800001u};
static const uint64_t DOUBLE_NANS[] = {0x7FF8000000000000ull, 0x7FF8000000000001ull,
                                       0xFFF8000000000000ull, 0x7FF0000000000001ull};

// A float image of planes of cols x rows: sky, with a NaN at every 19th
// sample and a zero (of either sign) at every 23rd, which SUBTRACTIVE_DITHER_2
// must keep exact.
static std::string float_sky(int bitpix, int cols, int rows, int planes)
{
    sky_noise noise = {12345};
    std::vector<uint64_t> bits;
    for (int i = 0; i < cols * rows * planes; i++) {
        const double v = 1000 + 100 * (i / (cols * rows)) + (i % cols) + 10 * next_noise(&noise);
        if (i % 19 == 7)
            bits.push_back(bitpix == -32 ? FLOAT_NANS[i % 4] : DOUBLE_NANS[i % 4]);
        else if (i % 23 == 5)
            bits.push_back(sample_bits(bitpix, i % 2 ? -0.0 : 0.0));
        else
            bits.push_back(sample_bits(bitpix, v));
    }
    const std::string data = encode_sample_bits(bitpix, bits);
    std::vector<int> axes = {cols, rows};
    if (planes > 1)
        axes.push_back(planes);
    return image_header(bitpix, axes, {fits_card("DATAMIN", "900.5")}) + pad_block(data);
}

// Rows that fpack cannot quantize (a constant row, a row of NaN, a row of
// whole numbers, a row with an infinity) among rows of sky: those tiles go
// to the lossless GZIP_COMPRESSED_DATA column instead.
static std::string unquantizable_rows()
{
    sky_noise noise = {777};
    std::vector<uint64_t> bits;
    const int cols = 37, rows = 29;
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < cols; x++) {
            float v = (float)(1000 + 10 * next_noise(&noise));
            if (y == 3)
                v = 5.0f;
            else if (y == 4)
                v = __builtin_nanf("");
            else if (y == 5)
                v = (float)(x * 3);
            else if (y == 6)
                v = x == 2 ? __builtin_inff() : 1.5f + x;
            bits.push_back(sample_bits(-32, v));
        }
    }
    return image_header(-32, {cols, rows}) + pad_block(encode_sample_bits(-32, bits));
}

// An integer image of planes of cols x rows with values spread over the
// type's whole range, a distinct one in nearly every cell (with_blank: the
// BLANK value at every 17th sample), and the header cards fitsconv reads.
static std::string integer_image(int bitpix, int cols, int rows, int planes,
                                 bool with_blank)
{
    std::vector<double> values;
    const double span = bitpix == 8 ? 256 : bitpix == 16 ? 65536 : 4294967296.0;
    const double low = bitpix == 8 ? 0 : -span / 2;
    const double blank = bitpix == 8 ? 255 : low;
    for (long long i = 0; i < (long long)cols * rows * planes; i++) {
        const double v = low + (double)((i * 2654435761ll + 977) % (long long)span);
        values.push_back(with_blank && i % 17 == 3 ? blank : v);
    }
    std::vector<int> axes = {cols, rows};
    if (planes > 1)
        axes.push_back(planes);
    std::vector<std::string> extra = {fits_card("BZERO", "-12.5"), fits_card("BSCALE", "0.25"),
                                      fits_card("DATAMAX", "1.5E3")};
    if (with_blank)
        extra.push_back(fits_card("BLANK", std::to_string((long long)blank)));
    return fits_image(bitpix, axes, values, extra);
}

// A 16-bit image whose values lie at the foot of the range, a noise of
// a few hundred above -32768: lossy HCOMPRESS gives back values below it,
// which funpack clips to the range.
static std::string foot_of_range_image()
{
    sky_noise noise = {4711};
    std::vector<double> values;
    for (int i = 0; i < 37 * 29; i++)
        values.push_back(-32768 + std::floor(std::fabs(300 * next_noise(&noise))));
    return fits_image(16, {37, 29}, values);
}

// An image PLIO can hold: small non-negative integers.
static std::string plio_image(int bitpix, int planes)
{
    std::vector<double> values;
    for (int i = 0; i < 37 * 29 * planes; i++)
        values.push_back((i * 7 + i / 37) % 200);
    std::vector<int> axes = {37, 29};
    if (planes > 1)
        axes.push_back(planes);
    return fits_image(bitpix, axes, values, {fits_card("BLANK", "0")});
}

// The first HDU of an uncompressed file that holds an image, read as
// fitsconv reads a header (funpack writes the image in the primary, imcopy
// behind an empty primary), with its BLANK value and its data bytes.
struct plain_image {
    fits_header header;
    int has_blank;
    long long blank;
    std::string data;
};

static plain_image first_image(const std::string &file)
{
    size_t at = 0;
    for (;;) {
        plain_image image = {};
        reset_fits_header(&image.header);
        fits_hdu_layout layout = {};
        layout.gcount = 1;
        // The header's cards, to the end of the block holding END.
        bool end = false;
        for (int card = 0; !end || card % FITS_CARDS_PER_BLOCK != 0; card++) {
            if (at + FITS_CARD_SIZE > file.size())
                throw std::runtime_error("no image in the uncompressed file");
            const std::string text = file.substr(at, FITS_CARD_SIZE);
            at += FITS_CARD_SIZE;
            end = match_card(text.c_str(), &image.header) || end;
            match_layout_card(text.c_str(), card == 0, &layout);
            const char *value = match_keyword(text.c_str(), "BLANK");
            if (value != nullptr) {
                image.has_blank = 1;
                image.blank = strtoll(value, nullptr, 10);
            }
        }
        if (layout.naxis == 0) {
            at += fits_data_size(&layout);
            continue;
        }
        image.header.simple = 1; // an IMAGE extension stands for a primary
        size_t count = abs(layout.bitpix) / 8;
        for (int i = 0; i < layout.naxis; i++)
            count *= layout.axes[i];
        image.data = file.substr(at, count);
        return image;
    }
}

// Where two byte strings first differ, for a readable failure.
static std::string first_difference(const std::string &got, const std::string &want,
                                    int sample_bytes)
{
    if (got.size() != want.size())
        return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i] != want[i])
            return "sample " + std::to_string(i / sample_bytes) + " differs";
    }
    return "";
}

// Every sample of every plane, rows read in runs of rows_at_once (which
// need not meet the tiles' edges).
static std::string read_image(tiled_image *t, long long rows_at_once)
{
    const size_t row_bytes = (size_t)t->axes[0] * t->sample_bytes;
    std::string all;
    std::vector<unsigned char> rows((size_t)rows_at_once * row_bytes);
    for (long long plane = 1; plane <= t->axes[2]; plane++) {
        for (long long row = 0; row < t->axes[1]; row += rows_at_once) {
            const long long n = std::min(rows_at_once, t->axes[1] - row);
            tiled_read_rows(t, plane, row, n, rows.data());
            all.append((const char *)rows.data(), (size_t)n * row_bytes);
        }
    }
    return all;
}

// Columns [first_col, first_col + cols) of every row of every plane, read in
// runs of three rows; and the same columns cut from want, the whole image.
static std::string read_columns(tiled_image *t, long long first_col, long long cols)
{
    const size_t part_bytes = (size_t)cols * t->sample_bytes;
    std::string all;
    std::vector<unsigned char> rows(3 * part_bytes);
    for (long long plane = 1; plane <= t->axes[2]; plane++) {
        for (long long row = 0; row < t->axes[1]; row += 3) {
            const long long n = std::min(3LL, t->axes[1] - row);
            tiled_read_row_parts(t, plane, row, n, first_col, cols, rows.data());
            all.append((const char *)rows.data(), (size_t)n * part_bytes);
        }
    }
    return all;
}

static std::string columns_of(const std::string &want, const tiled_image *t, long long first_col,
                              long long cols)
{
    const size_t sb = (size_t)t->sample_bytes, row_bytes = (size_t)t->axes[0] * sb;
    std::string part;
    for (size_t at = 0; at + row_bytes <= want.size(); at += row_bytes)
        part += want.substr(at + (size_t)first_col * sb, (size_t)cols * sb);
    return part;
}

// Replaces the first occurrence of from (which must be there) in bytes.
static void replace_once(std::string &bytes, const std::string &from, const std::string &to)
{
    const size_t at = bytes.find(from);
    if (at == std::string::npos)
        throw std::runtime_error("no " + from + " in the fixture");
    bytes.replace(at, from.size(), to);
}

struct tool_image {
    const char *name;
    std::string fits;
    std::vector<std::string> flags;
};

struct card_edit {
    const char *from; // a card's text in the .fz, replaced by to
    const char *to;
};

// The integer value of a keyword in the .fz's compressed-image header (the
// first card of that name in the file), or fallback.
static long long fz_key(const std::string &fz, const char *keyword, long long fallback)
{
    for (size_t at = 0; at + FITS_CARD_SIZE <= fz.size(); at += FITS_CARD_SIZE) {
        const std::string card = fz.substr(at, FITS_CARD_SIZE);
        const char *value = match_keyword(card.c_str(), keyword);
        if (value != nullptr)
            return strtoll(value, nullptr, 10);
    }
    return fallback;
}

static bool is_nan_sample(const char *sample, int sample_bytes)
{
    uint64_t bits = 0;
    for (int i = 0; i < sample_bytes; i++)
        bits = bits << 8 | (unsigned char)sample[i];
    return sample_bytes == 4 ? (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0
                             : (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull &&
                                   (bits & 0xFFFFFFFFFFFFFull) != 0;
}

// What the uncompressed image must hold: funpack's data.  Two exceptions,
// both of the tools rather than of the format, are checked against:
// - Integer images: imcopy must write the same bytes as funpack.
// - Floating-point images whose tiles are narrower than the image: funpack
//   writes a tile that holds a null pixel with its rows scrambled (cfitsio
//   4.2's funpack; a lossless GZIP tile comes back with values moved by
//   hundreds).  imcopy decodes those tiles right, but reads floats without
//   null checking, so that its null pixels are numbers.  The image is then
//   imcopy's, with funpack's NaN (all bits set) where the original has one.
static std::string expected_data(const std::string &fz_path, const std::string &original,
                                 const plain_image &by_funpack)
{
    const std::string fz = file_bytes(fz_path);
    const int bitpix = by_funpack.header.bitpix;
    const int sample_bytes = abs(bitpix) / 8;
    const bool narrow_tiles = fz_key(fz, "ZTILE1", 0) < fz_key(fz, "ZNAXIS1", 0) &&
                              fz_key(fz, "ZTILE2", 1) > 1;
    if (bitpix < 0 && !narrow_tiles)
        return by_funpack.data;
    const std::string by_imcopy = first_image(file_bytes(imcopy_file(fz_path))).data;
    if (bitpix > 0) {
        EXPECT_EQ(first_difference(by_imcopy, by_funpack.data, sample_bytes), "")
            << "funpack and imcopy disagree";
        return by_funpack.data;
    }
    std::string want = by_imcopy;
    const std::string plain = first_image(original).data;
    for (size_t i = 0; i + sample_bytes <= want.size(); i += sample_bytes) {
        if (is_nan_sample(&plain[i], sample_bytes))
            want.replace(i, sample_bytes, sample_bytes, '\xFF');
    }
    return want;
}

// Opens HDU hdu of a FITS file held in bytes (kept alive by the caller) or
// named by path, as the run opens one: the HDU walked to, its table's
// cards kept, its data read where it lies.  The file is left open.
static void tiled_open_bytes(tiled_image *t, const std::string &bytes, int hdu)
{
    FILE *in = stream_from_bytes(bytes);
    hdu_walk walk;
    start_hdu_walk(&walk, in, 1);
    walk_to_hdu(&walk, hdu);
    const long at = ftell(in);
    fclose(in);
    const tile_data data = {-1, 0, (const unsigned char *)bytes.data() + at,
                            (int64_t)bytes.size() - at};
    tiled_open(t, walk.table_cards.data(), walk.table_cards.size(),
               fits_data_size(&walk.layout), &data);
}

static void tiled_open_named(tiled_image *t, const std::string &path, int hdu)
{
    FILE *in = fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    hdu_walk walk;
    start_hdu_walk(&walk, in, 1);
    walk_to_hdu(&walk, hdu);
    const long at = ftell(in);
    fseek(in, 0, SEEK_END);
    const tile_data data = {fileno(in), at, nullptr, ftell(in) - at};
    tiled_open(t, walk.table_cards.data(), walk.table_cards.size(),
               fits_data_size(&walk.layout), &data);
}

// One fixture: fpack with flags (and an optional edit of the .fz), the
// result uncompressed by funpack (and imcopy), then read through a named
// file and through memory: the header values and every byte must be those
// of the uncompressed image.  Returns the path of the .fz.
static std::string check_against_tools(const tool_image &image, const std::string &flags,
                                       const card_edit &edit)
{
    static int number = 0;
    number++;
    SCOPED_TRACE(std::string(image.name) + ", fpack " + flags +
                 (edit.from ? std::string(", edited to ") + edit.to : ""));
    std::string fz = fpack_fixture("case" + std::to_string(number), image.fits, flags);
    if (edit.from != nullptr) {
        std::string bytes = file_bytes(fz);
        replace_once(bytes, edit.from, edit.to);
        fz = write_temp_file("case" + std::to_string(number) + "-edited.fz", bytes);
    }
    const std::string fz_bytes = file_bytes(fz);
    const plain_image by_funpack = first_image(file_bytes(funpack_file(fz)));
    const std::string want = expected_data(fz, image.fits, by_funpack);
    const int sample_bytes = abs(by_funpack.header.bitpix) / 8;

    tiled_image t;
    tiled_open_named(&t, fz, 1);
    fits_header h;
    int has_blank = -1;
    long long blank = -1;
    tiled_header(&t, &h, &has_blank, &blank);
    const fits_header &w = by_funpack.header;
    EXPECT_EQ(h.simple, w.simple);
    EXPECT_EQ(h.bitpix, w.bitpix);
    EXPECT_EQ(h.naxis, w.naxis);
    EXPECT_EQ(h.naxis1, w.naxis1);
    EXPECT_EQ(h.naxis2, w.naxis2);
    EXPECT_EQ(h.naxis3, w.naxis3);
    EXPECT_EQ(h.datamin, w.datamin);
    EXPECT_EQ(h.datamax, w.datamax);
    EXPECT_EQ(h.bzero, w.bzero);
    EXPECT_EQ(h.bscale, w.bscale);
    EXPECT_EQ(has_blank, by_funpack.has_blank);
    if (by_funpack.has_blank) {
        EXPECT_EQ(blank, by_funpack.blank);
    }
    EXPECT_EQ(first_difference(read_image(&t, 3), want, sample_bytes), "")
        << "from the named file";
    // Sections: only the tiles of their columns are decoded, the band
    // narrower than the image (one tile wide for the last two), and whole
    // rows again after them.
    const long long windows[][2] = {
        {0, 1}, {5, std::min(20LL, t.axes[0] - 5)}, {t.axes[0] - 1, 1},
        {std::min(17LL, t.axes[0] - 1), std::min(3LL, t.axes[0] - std::min(17LL, t.axes[0] - 1))},
    };
    for (const auto &cut : windows) {
        EXPECT_EQ(first_difference(read_columns(&t, cut[0], cut[1]),
                                   columns_of(want, &t, cut[0], cut[1]), sample_bytes),
                  "")
            << "columns " << cut[0] << " to " << cut[0] + cut[1] - 1;
    }
    EXPECT_EQ(first_difference(read_image(&t, 3), want, sample_bytes), "") << "whole rows again";
    tiled_close(&t);

    tiled_open_bytes(&t, fz_bytes, 1);
    EXPECT_EQ(first_difference(read_image(&t, t.axes[1]), want, sample_bytes), "")
        << "from memory";
    tiled_close(&t);
    return fz;
}

// Rice (fpack's default), GZIP_1, GZIP_2, lossless HCOMPRESS, tiles of
// 16 x 16 (the edge tiles cut short) with Rice and with each GZIP, and the whole
// image as one tile.
static const std::vector<std::string> INTEGER_FLAGS = {
    "-r", "-g1", "-g2", "-h", "-t 16,16", "-g1 -t 16,16", "-g2 -t 16,16", "-w"};
// Each compression on floats quantized at q = 4 with SUBTRACTIVE_DITHER_1
// (fpack's default), lossy HCOMPRESS on top, SUBTRACTIVE_DITHER_2 (-qz),
// NO_DITHER (-q0), an absolute quantization step, lossless GZIP of the
// floats themselves (-q 0), and 16 x 16 tiles.
static const std::vector<std::string> FLOAT_FLAGS = {
    "-r",       "-g1",      "-g2",      "-h",       "-h -s 4",         "-q 4",
    "-qz 4",    "-q0 4",    "-q -3",    "-g -q 0",  "-g2 -q 0",        "-t 16,16",
    "-qz 4 -t 16,16",       "-g -q 0 -t 16,16"};

static std::vector<std::string> plus(std::vector<std::string> flags,
                                     const std::vector<std::string> &more)
{
    flags.insert(flags.end(), more.begin(), more.end());
    return flags;
}

// Each image with each of its fpack settings.
static void check_images(const tool_image *images, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        for (const std::string &flags : images[i].flags)
            check_against_tools(images[i], flags, {nullptr, nullptr});
    }
}

// The other spelling of Rice, which fpack does not write.
static const card_edit RICE_ONE = {"ZCMPTYPE= 'RICE_1  '", "ZCMPTYPE= 'RICE_ONE'"};

TEST(TiledImage, IntegerImagesReadAsFunpackWritesThem)
{
    REQUIRE_FPACK_TOOLS();
    const tool_image images[] = {
        {"8-bit", integer_image(8, 37, 29, 1, false), INTEGER_FLAGS},
        {"8-bit with BLANK", integer_image(8, 37, 29, 1, true), {"-r", "-h"}},
        {"16-bit with BLANK", integer_image(16, 37, 29, 1, true), plus(INTEGER_FLAGS, {"-h -s 4"})},
        {"32-bit with BLANK", integer_image(32, 37, 29, 1, true), plus(INTEGER_FLAGS, {"-h -s 4"})},
        {"8-bit for PLIO", plio_image(8, 1), {"-p", "-p -t 16,16"}},
        {"16-bit at the foot of its range", foot_of_range_image(), {"-h -s 16"}},
    };
    check_images(images, sizeof images / sizeof images[0]);
    check_against_tools(images[2], "-r", RICE_ONE);
    // ZBLANK on an integer image marks nulls in the tiles only: funpack
    // writes no BLANK for it.
    check_against_tools(images[2], "-r", {"BLANK   =", "ZBLANK  ="});
}

TEST(TiledImage, FloatImagesReadAsFunpackWritesThem)
{
    REQUIRE_FPACK_TOOLS();
    const tool_image images[] = {
        {"32-bit float with NaN", float_sky(-32, 37, 29, 1), FLOAT_FLAGS},
        {"64-bit float with NaN", float_sky(-64, 37, 29, 1), FLOAT_FLAGS},
    };
    check_images(images, sizeof images / sizeof images[0]);
    check_against_tools(images[0], "-q 4", RICE_ONE);
}

TEST(TiledImage, CubesReadAsFunpackWritesThem)
{
    REQUIRE_FPACK_TOOLS();
    const tool_image images[] = {
        {"16-bit three planes", integer_image(16, 37, 29, 3, false),
         plus(INTEGER_FLAGS, {"-h -s 4", "-t 16,16,2", "-h -t 16,16"})},
        {"16-bit three planes for PLIO", plio_image(16, 3), {"-p", "-p -t 16,16,3"}},
        {"32-bit float three planes", float_sky(-32, 37, 29, 3),
         plus(FLOAT_FLAGS, {"-t 16,16,2", "-q 4 -t 16,16,3"})},
    };
    check_images(images, sizeof images / sizeof images[0]);
}

// Tiles kept in the columns beside COMPRESSED_DATA: UNCOMPRESSED_DATA
// (fpack -d, NOCOMPRESS) and GZIP_COMPRESSED_DATA (a float tile that
// cannot be quantized, stored losslessly instead).
TEST(TiledImage, TilesInTheFallbackColumnsReadAsFunpackWritesThem)
{
    REQUIRE_FPACK_TOOLS();
    const struct {
        tool_image image;
        const char *column;
    } cases[] = {
        {{"16-bit with BLANK", integer_image(16, 37, 29, 1, true), {"-d"}}, "UNCOMPRESSED_DATA"},
        {{"32-bit with BLANK", integer_image(32, 37, 29, 1, true), {"-d"}}, "UNCOMPRESSED_DATA"},
        {{"32-bit float with NaN", float_sky(-32, 37, 29, 1), {"-d"}}, "UNCOMPRESSED_DATA"},
        {{"unquantizable tiles", unquantizable_rows(), {"-r", "-qz 4"}},
         "GZIP_COMPRESSED_DATA"},
    };
    for (const auto &c : cases) {
        for (const std::string &flags : c.image.flags) {
            const std::string fz = file_bytes(check_against_tools(c.image, flags, {nullptr, nullptr}));
            EXPECT_NE(fz.find(std::string("'") + c.column), std::string::npos)
                << c.image.name << ", fpack " << flags << ": no " << c.column << " column";
        }
    }
}

// A band once decoded is kept; rows asked for out of order, and planes of
// a tile three planes deep, must still come from the right band.
TEST(TiledImage, RowsAndPlanesInAnyOrder)
{
    REQUIRE_FPACK_TOOLS();
    const std::string fz =
        fpack_fixture("any-order", integer_image(16, 37, 29, 3, false), "-t 16,16,2");
    const std::string want = first_image(file_bytes(funpack_file(fz))).data;
    const size_t row_bytes = 37 * 2;
    tiled_image t;
    tiled_open_named(&t, fz, 1);
    std::vector<unsigned char> row(row_bytes);
    for (long long plane : {3, 1, 2}) {
        for (long long r = 28; r >= 0; r -= 2) {
            SCOPED_TRACE("plane " + std::to_string(plane) + ", row " + std::to_string(r));
            tiled_read_rows(&t, plane, r, 1, row.data());
            const size_t at = (size_t)((plane - 1) * 29 + r) * row_bytes;
            EXPECT_EQ(std::string((const char *)row.data(), row_bytes), want.substr(at, row_bytes));
        }
    }
    tiled_close(&t);
}

// A named file is opened as it is named: brackets are no extended syntax.
TEST(TiledImage, NamesAreTakenAsTheyAre)
{
    REQUIRE_FPACK_TOOLS();
    const std::string fz = file_bytes(fpack_fixture("brackets", integer_image(8, 5, 4, 1, false), "-r"));
    const std::string path = write_temp_file("image[1].fz", fz);
    tiled_image t;
    tiled_open_named(&t, path, 1);
    EXPECT_EQ(t.axes[0], 5);
    EXPECT_EQ(t.axes[1], 4);
    tiled_close(&t);
}

// Reads a whole tile-compressed image: the header, then every row.
static void read_whole_image(const std::string &path, int hdu)
{
    tiled_image t;
    tiled_open_named(&t, path, hdu);
    fits_header h;
    int has_blank;
    long long blank;
    tiled_header(&t, &h, &has_blank, &blank);
    read_image(&t, 1);
    tiled_close(&t);
}

// The table of the compressed image (HDU 1 of a .fz from fpack, whose
// first column holds 32-bit descriptors: a tile's length, then its offset
// in the heap), and its heap.
struct fz_table {
    size_t table;     // the first byte of the table
    size_t row_bytes; // NAXIS1
    size_t heap;      // the first byte of the heap
};

static fz_table table_of(const std::string &fz)
{
    FILE *in = stream_from_bytes(fz);
    hdu_walk walk;
    start_hdu_walk(&walk, in, 0);
    walk_to_hdu(&walk, 1);
    const size_t table = (size_t)ftell(in);
    fclose(in);
    const fits_hdu_layout &layout = walk.layout;
    return {table, (size_t)layout.axes[0], table + (size_t)(layout.axes[0] * layout.axes[1])};
}

static uint32_t be32(const std::string &bytes, size_t at)
{
    return (uint32_t)(unsigned char)bytes[at] << 24 | (uint32_t)(unsigned char)bytes[at + 1] << 16 |
           (uint32_t)(unsigned char)bytes[at + 2] << 8 | (unsigned char)bytes[at + 3];
}

// The .fz with the bytes of tile (from 1) replaced by code, then zeros (or
// by fill throughout).
static std::string damaged_tile(std::string fz, int tile, const std::string &code,
                                char fill = '\0')
{
    const fz_table t = table_of(fz);
    const size_t descriptor = t.table + (size_t)(tile - 1) * t.row_bytes;
    std::string bytes = code;
    bytes.resize(be32(fz, descriptor), fill);
    fz.replace(t.heap + be32(fz, descriptor + 4), bytes.size(), bytes);
    return fz;
}

// The .fz with tile (from 1) cut to its first length bytes.
static std::string cut_tile(std::string fz, int tile, uint32_t length)
{
    const fz_table t = table_of(fz);
    const size_t descriptor = t.table + (size_t)(tile - 1) * t.row_bytes;
    for (int i = 0; i < 4; i++)
        fz[descriptor + i] = (char)(length >> (24 - 8 * i));
    return fz;
}

// A card of the compressed image's header given a new value.
static std::string with_card(std::string fz, const char *keyword, const char *value)
{
    const std::string key = fits_card(keyword, "0").substr(0, 10);
    const size_t at = fz.find(key);
    if (at == std::string::npos)
        throw std::runtime_error(std::string("no ") + keyword + " in the fixture");
    fz.replace(at, FITS_CARD_SIZE, fits_card(keyword, value));
    return fz;
}

// A card of the compressed image's header under another keyword.
static std::string renamed_card(std::string fz, const char *keyword, const char *to)
{
    replace_once(fz, fits_card(keyword, "0").substr(0, 10), fits_card(to, "0").substr(0, 10));
    return fz;
}

// A 32-bit image of 37 x 29 whose samples fit in 8 bits but for one, value
// at column col (from 0) of row row (from 1), stored by fpack -d as it
// stands, one tile per row, then read as an image of bitpix.
static std::string one_sample_outside(int bitpix, long long value, int col, int row)
{
    std::vector<double> values;
    for (int i = 0; i < 37 * 29; i++)
        values.push_back(i % 37 == col && i / 37 == row - 1 ? (double)value : (i * 7) % 256);
    const std::string name = "outside-" + std::to_string(bitpix) + "-" + std::to_string(value) +
                             "-" + std::to_string(col);
    const std::string fz = file_bytes(fpack_fixture(name, fits_image(32, {37, 29}, values), "-d"));
    return with_card(fz, "ZBITPIX", std::to_string(bitpix).c_str());
}

// Damaged tiles, impossible compression keywords and a missing column must
// each end the run with one line naming the fault; never a crash.
TEST(TiledImageDeathTest, DamageEndsTheRunWithOneLine)
{
    REQUIRE_FPACK_TOOLS();
    const std::string image = integer_image(16, 37, 29, 1, true);
    const std::string rice = file_bytes(fpack_fixture("bad-rice", image, "-r"));
    const std::string gzip = file_bytes(fpack_fixture("bad-gzip", image, "-g2"));
    const std::string hcompress = file_bytes(fpack_fixture("bad-h", image, "-h"));
    const std::string quantized =
        file_bytes(fpack_fixture("bad-q", float_sky(-32, 37, 29, 1), "-q 4"));
    const std::string rice_tiles = file_bytes(fpack_fixture("bad-rice-16", image, "-t 16,16"));
    const std::string prefix = "^fitsconv: error reading compressed image: ";
    const std::string rice_past_end = " is damaged: its Rice code runs past its end";
    const std::string not_8_bits = " is damaged: its values do not fit in 8 bits";
    const std::string not_16_bits = " is damaged: its values do not fit in 16 bits";
    const struct {
        const char *name;
        std::string fz;
        int hdu;
        std::string error;
    } cases[] = {
        // The first pixel, then the code of a block with no low bits
        // (fs = 0, which the decoder reads as a run of zero bits up
        // to a one), then zeros: the run goes on past the tile's end.
        {"a Rice tile of zeros after its first code", damaged_tile(rice, 9, {0, 0, 0x10}), 1,
         "tile 9" + rice_past_end},
        {"a Rice tile cut short", cut_tile(rice, 4, 3), 1, "tile 4" + rice_past_end},
        {"a 16 x 16 Rice tile of zeros after its first code",
         damaged_tile(rice_tiles, 5, {0, 0, 0x10}), 1, "tile 5" + rice_past_end},
        {"a quantized Rice tile of zeros after its first code",
         damaged_tile(quantized, 20, {0, 0, 0, 0, 0x08}), 1, "tile 20" + rice_past_end},
        {"a Rice tile read with 4 bytes per pixel", with_card(rice, "ZVAL2", "4"), 1,
         "tile 1" + rice_past_end},
        {"a GZIP_2 tile of bits all set", damaged_tile(gzip, 7, "", '\xFF'), 1,
         "tile 7 is damaged: its GZIP code does not inflate to its pixels"},
        {"an HCOMPRESS tile of bits all set", damaged_tile(hcompress, 1, "", '\xFF'), 1,
         "tile 1 is damaged: its HCOMPRESS code does not hold the tile's 1073 pixels"},
        {"an HCOMPRESS tile larger than the image says", with_card(hcompress, "ZNAXIS1", "7"), 1,
         "tile 1 is damaged: its HCOMPRESS code does not hold the tile's 203 pixels"},
        {"unknown compression", with_card(rice, "ZCMPTYPE", "'FOO_1'"), 1,
         "unknown compression 'FOO_1' \\(ZCMPTYPE\\)"},
        {"no COMPRESSED_DATA column", renamed_card(rice, "TTYPE1", "TTYPE9"), 1,
         "the table has no COMPRESSED_DATA column"},
        {"no ZBITPIX", renamed_card(rice, "ZBITPIX", "ZBITPIY"), 1,
         "ZBITPIX is missing"},
        {"ZBITPIX 12", with_card(rice, "ZBITPIX", "12"), 1, "impossible ZBITPIX 12"},
        {"ZNAXIS 7", with_card(rice, "ZNAXIS", "7"), 1, "impossible ZNAXIS 7"},
        {"ZTILE1 0", with_card(rice, "ZTILE1", "0"), 1, "impossible ZTILE1 0"},
        {"ZTILE2 0", with_card(rice, "ZTILE2", "0"), 1, "impossible ZTILE2 0"},
        {"BLOCKSIZE 0", with_card(rice, "ZVAL1", "0"), 1, "impossible BLOCKSIZE 0"},
        {"BYTEPIX 3", with_card(rice, "ZVAL2", "3"), 1, "impossible BYTEPIX 3"},
        // A tile's values beyond the image's type, on either side, first,
        // inside or last in their row.
        {"an 8-bit image's 256", one_sample_outside(8, 256, 36, 5), 1,
         "tile 5" + not_8_bits},
        {"an 8-bit image's -1", one_sample_outside(8, -1, 0, 29), 1, "tile 29" + not_8_bits},
        {"a 16-bit image's 32768", one_sample_outside(16, 32768, 36, 1), 1,
         "tile 1" + not_16_bits},
        {"a 16-bit image's -32769", one_sample_outside(16, -32769, 20, 7), 1,
         "tile 7" + not_16_bits},
        {"a 16-bit image's -2^31", one_sample_outside(16, INT32_MIN, 0, 3), 1,
         "tile 3" + not_16_bits},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_temp_file("bad.fz", c.fz);
        EXPECT_EXIT(
            {
                read_whole_image(path, c.hdu);
                exit(0);
            },
            testing::ExitedWithCode(1), prefix + c.error + "\n$");
    }
}

// The .fz with the count of tile (from 1) in the descriptor that starts at
// byte at of each table row set to count: 4 bytes for a 'P' column, 8 for
// a 'Q' one.
static std::string with_count(std::string fz, size_t at, int bytes, int tile, long long count)
{
    const fz_table t = table_of(fz);
    const size_t descriptor = t.table + (size_t)(tile - 1) * t.row_bytes + at;
    for (int i = 0; i < bytes; i++)
        fz[descriptor + (size_t)i] = (char)((unsigned long long)count >> (8 * (bytes - 1 - i)));
    return fz;
}

// The .fz with bytes of tile (from 1) from its byte at on replaced by bytes.
static std::string changed_in_tile(std::string fz, int tile, size_t at, const std::string &bytes)
{
    const fz_table t = table_of(fz);
    const size_t descriptor = t.table + (size_t)(tile - 1) * t.row_bytes;
    fz.replace(t.heap + be32(fz, descriptor + 4) + at, bytes.size(), bytes);
    return fz;
}

// Tiles whose descriptors or codes would make a decoder write or read past
// a buffer, loop without end, allocate what the file does not hold, or give
// bytes it never wrote, are each refused with one line; a size beyond 32
// bits is refused as written.
TEST(TiledImageDeathTest, HostileTilesEndTheRunWithOneLine)
{
    REQUIRE_FPACK_TOOLS();
    const std::string image = integer_image(16, 37, 29, 1, true);
    // Kept as they stand: COMPRESSED_DATA empty, the samples in
    // UNCOMPRESSED_DATA ('P' shorts at byte 8; floats in 'Q' at byte 24).
    const std::string stored = file_bytes(fpack_fixture("hostile-d", image, "-d"));
    const std::string stored_float =
        file_bytes(fpack_fixture("hostile-fd", float_sky(-32, 37, 29, 1), "-d"));
    const std::string gzip1 = file_bytes(fpack_fixture("hostile-g1", image, "-g1"));
    const std::string gzip2 = file_bytes(fpack_fixture("hostile-g2", image, "-g2"));
    const std::string plio = file_bytes(fpack_fixture("hostile-p", plio_image(16, 1), "-p"));
    const std::string rice = file_bytes(fpack_fixture("hostile-r", image, "-r"));
    const std::string hcompress = file_bytes(fpack_fixture("hostile-h", image, "-h -s 4"));
    const std::string prefix = "^fitsconv: error reading compressed image: ";
    const std::string too_many = " is damaged: its descriptor claims more bytes than its "
                                 "pixels could take";
    const std::string not_its_pixels = " is damaged: it does not hold its pixels";
    const std::string not_inflated = " is damaged: its GZIP code does not inflate to its pixels";
    const struct {
        const char *name;
        std::string fz;
        std::string error;
    } cases[] = {
        {"a stored tile of a million samples", with_count(stored, 8, 4, 3, 1000000),
         "tile 3" + too_many},
        {"a stored tile one sample long", with_count(stored, 8, 4, 3, 38), "tile 3" + not_its_pixels},
        {"a stored float tile one sample short", with_count(stored_float, 24, 8, 5, 36),
         "tile 5" + not_its_pixels},
        {"a GZIP_1 tile of one byte", cut_tile(gzip1, 2, 1), "tile 2" + not_inflated},
        {"a GZIP_2 tile of two bytes", cut_tile(gzip2, 2, 2), "tile 2" + not_inflated},
        {"a GZIP_1 tile without its last byte",
         cut_tile(gzip1, 29, be32(gzip1, table_of(gzip1).table + 28 * table_of(gzip1).row_bytes) - 1),
         "tile 29" + not_inflated},
        {"a PLIO tile of 2^31 - 1 words", with_count(plio, 0, 4, 1, 0x7FFFFFFF), "tile 1" + too_many},
        // A 'P' count is unsigned: 2^32 - 1.
        {"a PLIO tile of -1 words", with_count(plio, 0, 4, 1, 0xFFFFFFFF), "tile 1" + too_many},
        // Codes that end before their pixels do.
        {"an HCOMPRESS tile cut to 40 bytes", cut_tile(hcompress, 1, 40),
         "tile 1 is damaged: its HCOMPRESS code does not hold the tile's 1073 pixels"},
        // Two bytes of the code's header: bit planes 255 of the first
        // quadrant and of the two middle ones.
        {"an HCOMPRESS tile with two bytes changed",
         changed_in_tile(hcompress, 1, 22, std::string("\xFF\xFF", 2)),
         "tile 1 is damaged: its HCOMPRESS code does not hold the tile's 1073 pixels"},
        {"a PLIO list cut to 3 words", cut_tile(plio, 2, 3),
         "tile 2 is damaged: its PLIO list does not hold the tile's 37 pixels"},
        {"a PLIO list claiming 30000 words", damaged_tile(plio, 2, {0, 0, 0, 0, 0x75, 0x30}),
         "tile 2 is damaged: its PLIO list does not hold the tile's 37 pixels"},
        {"a Rice tile past the heap", with_count(rice, 4, 4, 2, 1u << 20),
         "tile 2 is damaged: its descriptor points outside the heap"},
        {"ZNAXIS1 of 4000000000", with_card(rice, "ZNAXIS1", "4000000000"),
         "impossible ZNAXIS1 4000000000"},
        {"ZNAXIS2 of 2^32 + 29", with_card(rice, "ZNAXIS2", "4294967325"),
         "impossible ZNAXIS2 4294967325"},
        {"ZTILE1 of 4000000000", with_card(rice, "ZTILE1", "4000000000"),
         "impossible ZTILE1 4000000000"},
        {"ZTILE2 beyond 64 bits", with_card(rice, "ZTILE2", "99999999999999999999"),
         "impossible ZTILE2 9223372036854775807"},
        // Signed values are read digit by digit, as exactly as unsigned ones.
        {"ZNAXIS1 of -(2^53 + 1)", with_card(rice, "ZNAXIS1", "-9007199254740993"),
         "impossible ZNAXIS1 -9007199254740993"},
        // Long values that are no number, and more columns than a table
        // can have.
        {"ZTILE2 of 32 letters", with_card(rice, "ZTILE2", "'ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF'"),
         "ZTILE2 is not a whole number"},
        {"ZNAXIS1 of 29 letters", with_card(rice, "ZNAXIS1", "yyyyyyyyyyyyyyyyyyyyyyyyyyyyy"),
         "ZNAXIS1 is not a whole number"},
        {"TFIELDS of 2^31", with_card(rice, "TFIELDS", "2147483648"), "impossible TFIELDS 2147483648"},
        // A structure keyword that is no number.
        {"NAXIS2 of a byte that is no digit", with_card(rice, "NAXIS2", "\xF0" "12"),
         "NAXIS2 is not a whole number"},
        {"a tile of 2^31 pixels",
         with_card(with_card(with_card(with_card(rice, "ZNAXIS1", "65536"), "ZNAXIS2", "32768"),
                             "ZTILE1", "65536"), "ZTILE2", "32768"),
         "tiles of more than 2147483647 pixels cannot be decoded"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_temp_file("hostile.fz", c.fz);
        EXPECT_EXIT(
            {
                read_whole_image(path, 1);
                exit(0);
            },
            testing::ExitedWithCode(1), prefix + c.error + "\n$");
    }
}

// The input layer over a tile-compressed file, as a run opens it.
struct opened_input {
    fits_input input;
    image_info image;
};

static void open_tiled_input(opened_input *o, const std::string &path)
{
    open_input(&o->input, path.c_str());
    init_image_info(&o->image);
    read_input_header(&o->input, &o->image);
    run_options opt;
    init_run_options(&opt);
    check_header(&o->image, &opt);
}

// Samples [first, end) of plane 1 read through the input layer in chunks
// of 100 samples, which start and end inside rows, as a pass reads them.
static std::string read_through_input(opened_input *o, uint64_t first, uint64_t end)
{
    const size_t size = (size_t)o->image.type->bytes;
    std::string got;
    std::vector<unsigned char> scratch(100 * size);
    for (uint64_t at = first; at < end; at += 100) {
        const uint64_t n = std::min<uint64_t>(100, end - at);
        const unsigned char *bytes = read_samples(&o->input, &o->image, 1, at, n, scratch.data());
        got.append((const char *)bytes, (size_t)(n * size));
    }
    return got;
}

// The 16-bit image of 37 x 29 (1073 samples) compressed by fpack -r, one
// tile per row, and its samples as funpack writes them.
struct rice_fixture {
    std::string fz;
    std::string samples;
};

static rice_fixture decoded_once_fixture()
{
    rice_fixture f;
    const std::string path = fpack_fixture("once", integer_image(16, 37, 29, 1, true), "-r");
    f.fz = file_bytes(path);
    f.samples = first_image(file_bytes(funpack_file(path))).data;
    return f;
}

// Rice tiles 1 and 29 (the first and last rows) damaged so that decoding
// either ends the run.
static std::string first_and_last_rows_damaged(const std::string &fz)
{
    return damaged_tile(damaged_tile(fz, 1, {0, 0, 0x10}), 29, {0, 0, 0x10});
}

// The first pass keeps what it decodes: a later pass, after the input is
// reopened, reads it again even when every tile it would decode is now
// damaged, in any order of rows.
TEST(TiledInput, LaterPassesReadWhatTheFirstDecoded)
{
    REQUIRE_FPACK_TOOLS();
    const rice_fixture f = decoded_once_fixture();
    const std::string path = write_temp_file("once.fz", f.fz);
    opened_input o;
    open_tiled_input(&o, path);
    EXPECT_EQ(first_difference(read_through_input(&o, 0, 1073), f.samples, 2), "");
    write_temp_file("once.fz", first_and_last_rows_damaged(f.fz));
    reopen_input(&o.input, &o.image);
    std::string bottom_up;
    for (int row = 28; row >= 0; row--)
        bottom_up = read_through_input(&o, (uint64_t)row * 37, (uint64_t)row * 37 + 37) + bottom_up;
    EXPECT_EQ(first_difference(bottom_up, f.samples, 2), "");
    close_input(&o.input);
}

// Where the decoded planes cannot be kept, or only some of them, a later
// pass decodes again what is not kept: the damage now found shows that it
// did, and the samples before it that what was kept is read back right.
TEST(TiledInputDeathTest, WhatIsNotKeptIsDecodedAgain)
{
    REQUIRE_FPACK_TOOLS();
    const rice_fixture f = decoded_once_fixture();
    const std::string not_a_folder = write_temp_file("not-a-folder", "x");
    const std::string damaged = "\nfitsconv: error reading compressed image: tile ";
    const std::string rice_past_end = " is damaged: its Rice code runs past its end\n$";
    const struct {
        const char *name;
        std::string tmpdir;
        rlim_t size_limit; // for the first pass; 0 for none
        uint64_t kept;     // samples a later pass reads back before the damage
    } cases[] = {
        {"TMPDIR names no folder", temp_dir() + "/missing", 0, 0},
        {"TMPDIR names a file", not_a_folder, 0, 0},
        // The first five chunks (1000 bytes) fit under the limit, the sixth
        // does not: 500 samples are kept, the first 13 rows and a half.
        {"a file size limit stops the file", temp_dir(), 1000, 481},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_temp_file("once.fz", f.fz);
        EXPECT_EXIT(
            {
                setenv("TMPDIR", c.tmpdir.c_str(), 1);
                struct rlimit unlimited;
                getrlimit(RLIMIT_FSIZE, &unlimited);
                if (c.size_limit > 0) {
                    struct rlimit limited = unlimited;
                    limited.rlim_cur = c.size_limit;
                    setrlimit(RLIMIT_FSIZE, &limited);
                }
                opened_input o;
                open_tiled_input(&o, path);
                if (read_through_input(&o, 0, 1073) != f.samples)
                    exit(2);
                setrlimit(RLIMIT_FSIZE, &unlimited);
                write_temp_file("once.fz", first_and_last_rows_damaged(f.fz));
                reopen_input(&o.input, &o.image);
                if (c.kept > 0 && read_through_input(&o, 0, c.kept) != f.samples.substr(0, 2 * c.kept))
                    exit(3);
                read_through_input(&o, c.kept, 1073);
                exit(0);
            },
            testing::ExitedWithCode(1), damaged + (c.kept > 0 ? "29" : "1") + rice_past_end);
    }
}
