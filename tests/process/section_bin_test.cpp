// -section and -bin run as a process.  The expected conversions come from
// tests/scripts/oracle/section_bin_oracle.py (numpy slicing, block sums in
// file order held against astropy's block_reduce); the rest are what the
// oracle cannot show: the tiles a section never touches are never decoded,
// malformed values, and what standard input holds.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"
#include "tiled_fixtures.h"

#include "oracle/expected_section_bin.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

// The oracle's fixture as FITS bytes.
static std::string oracle_file(const section_bin_fixture &f)
{
    std::vector<int> axes = {f.axes[0], f.axes[1]};
    if (f.axes[2] > 0)
        axes.push_back(f.axes[2]);
    std::vector<std::string> cards;
    for (const auto &card : f.cards)
        if (card[0] != nullptr)
            cards.push_back(fits_card(card[0], card[1]));
    return image_header(f.bitpix, axes, cards) + pad_block(std::string(f.data, f.data_size));
}

static const section_bin_fixture *oracle_fixture(const char *name)
{
    for (const section_bin_fixture &f : SECTION_BIN_FIXTURES)
        if (strcmp(f.name, name) == 0)
            return &f;
    ADD_FAILURE() << "no fixture " << name;
    return nullptr;
}

// Every case from the named file, from standard input and from the file
// gzip'd (read in order, and read again for each pass); a tile-compressed
// fixture from its .fz by name and on standard input.
TEST(SectionBinRun, ConversionsMatchTheOracle)
{
    std::vector<process_case> cases;
    int number = 0;
    for (const section_bin_conversion &c : SECTION_BIN_CONVERSIONS) {
        const section_bin_fixture *f = oracle_fixture(c.fixture);
        if (f == nullptr)
            continue;
        process_case p = {c.name, oracle_file(*f), {}, c.status, std::string(c.out, c.out_size),
                          {}};
        for (const char *arg : c.args)
            if (arg != nullptr)
                p.args.push_back(arg);
        for (const char *line : c.err)
            if (line != nullptr)
                p.err.push_back(line);
        if (f->fpack != nullptr) {
            if (!have_fpack_tools()) {
                ASSERT_FALSE(is_ci_run()) << "fpack missing (libcfitsio-bin)";
                continue;
            }
            const std::string fz =
                fpack_fixture("section" + std::to_string(number++), p.file, f->fpack);
            // fpack keeps the image behind an empty primary.
            p.err.insert(p.err.begin(), "fitsconv: primary HDU has no image, converting HDU 1");
            process_case by_name = p;
            by_name.input = NO_INPUT;
            by_name.args.push_back(fz);
            cases.push_back(by_name);
            p.file = file_bytes(fz);
            p.input = ON_STDIN;
            cases.push_back(p);
            continue;
        }
        cases.push_back(p);
        p.input = ON_STDIN;
        cases.push_back(p);
        p.input = BY_NAME;
        p.file = gzip_member(p.file);
        cases.push_back(p);
    }
    check_process_cases(cases.data(), cases.size());
}

static const size_t CARD_BYTES = 80;
static const size_t BLOCK_BYTES = 2880;

// The table and heap of the .fz fpack makes: its first column holds 32-bit
// descriptors (a tile's length, then its offset in the heap).
static std::string with_tile_damaged(std::string fz, int tile)
{
    const size_t header = fz.find("XTENSION");
    size_t end = header;
    while (fz.compare(end, 4, "END ") != 0)
        end += CARD_BYTES;
    const size_t table = (end / BLOCK_BYTES + 1) * BLOCK_BYTES;
    auto card_value = [&](const char *key) {
        const size_t at = fz.find(fits_card(key, "0").substr(0, 10), header);
        return (size_t)strtoull(fz.c_str() + at + 10, nullptr, 10);
    };
    const size_t row_bytes = card_value("NAXIS1");
    const size_t heap = table + row_bytes * card_value("NAXIS2");
    auto be32 = [&](size_t at) {
        return (size_t)(unsigned char)fz[at] << 24 | (size_t)(unsigned char)fz[at + 1] << 16 |
               (size_t)(unsigned char)fz[at + 2] << 8 | (size_t)(unsigned char)fz[at + 3];
    };
    const size_t descriptor = table + (size_t)(tile - 1) * row_bytes;
    // The first pixel, then a block with no low bits and zeros: the Rice
    // decoder would run on past the tile's end.
    std::string code = raw_bytes({0, 0, 0x10});
    code.resize(be32(descriptor), '\0');
    fz.replace(heap + be32(descriptor + 4), code.size(), code);
    return fz;
}

// A section reads only the tiles it touches: damage elsewhere, in another
// band of rows or in the same band but other columns, is never found.
TEST(SectionBinRun, TilesOutsideTheSectionAreNeverDecoded)
{
    REQUIRE_FPACK_TOOLS();
    // 20 x 13 samples in tiles of 4 x 3: five tiles across, five down.
    std::vector<double> values;
    for (int i = 0; i < 20 * 13; i++)
        values.push_back((i * 7919) % 3001);
    const std::string fits = fits_image(16, {20, 13}, values);
    const std::string fz = file_bytes(fpack_fixture("sectioned", fits, "-r -t 4,3"));
    // Tile 7: columns 5 to 8, rows 4 to 6.
    const std::string damaged = write_temp_file("damaged.fz", with_tile_damaged(fz, 7));
    const std::string plain = write_temp_file("plain.fits", fits);
    const std::string broken =
        "fitsconv: error reading compressed image: tile 7 is damaged: its Rice code runs past "
        "its end";
    const struct {
        const char *section;
        bool touches;
    } cases[] = {
        {"9:20,*", false},     // the same band of rows, other columns
        {"1:4,4:6", false},    // the column of tiles before it
        {"*,7:13", false},     // the bands below it
        {"8:9,6:7", true},     // its corner
        {"*,*", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.section);
        const run_result want = run_fitsconv({"-section", c.section, plain});
        const run_result got = run_fitsconv({"-section", c.section, damaged});
        if (c.touches) {
            EXPECT_EQ(got.status, 1);
            EXPECT_EQ(got.out, "");
            EXPECT_EQ(lines_of(got.err).back(), broken);
        } else {
            EXPECT_EQ(got.status, 0);
            EXPECT_EQ(got.out, want.out);
        }
    }
}

TEST(SectionBinRun, MalformedValuesAreUsageErrors)
{
    const std::string image = fits_image(16, {4, 3}, std::vector<double>(12, 5.0));
    const char *const values[][2] = {
        {"-section", "1:2"},       {"-section", "1:2,3"},    {"-section", "1:2,3:"},
        {"-section", "a:2,1:2"},   {"-section", "1:2,1:2x"}, {"-section", "1.5:2,1:2"},
        {"-section", "**,1:2"},    {"-section", ""},         {"-section", "1:2,1:99999999999"},
        {"-bin", "0"},             {"-bin", "-2"},           {"-bin", "2.5"},
        {"-bin", "x"},             {"-bin", ""},             {"-bin", "2x"},
    };
    std::vector<process_case> cases;
    for (const auto &v : values)
        cases.push_back({v[1], image, {v[0], v[1]}, 1, "", {USAGE}});
    cases.push_back({"-section without a value", image, {"-section"}, 1, "", {USAGE}, NO_INPUT});
    cases.push_back({"-bin without a value", image, {"-bin"}, 1, "", {USAGE}, NO_INPUT});
    // -bi and -se are the shortest forms: -b and -s mean nothing or another option.
    cases.push_back({"-b", image, {"-b", "2"}, 1, "", {USAGE}});
    check_process_cases(cases.data(), cases.size());
}

// Standard input is read through, and of its samples only the section's are
// held for the passes: under a limit of 16 MiB of address space a 16 x 16
// section of a 4096 x 4096 16-bit image (32 MiB) is found, where the whole
// image cannot be held.
TEST(SectionBinRun, StandardInputHoldsOnlyTheSection)
{
    if (getenv("FITSCONV_TEST_WRAPPER") != nullptr)
        GTEST_SKIP() << "the limit would hold the wrapper, not fitsconv";
    if (built_with_address_sanitizer())
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space";
    std::string gzipped;
    {
        std::vector<double> values((size_t)4096 * 4096);
        for (size_t i = 0; i < values.size(); i++)
            values[i] = (double)(i % 1000);
        gzipped = gzip_member(fits_image(16, {4096, 4096}, values));
    }
    const unsigned long long limit = 16ull << 20;
    const run_result whole = run_fitsconv({"-printmax"}, gzipped, nullptr, limit);
    EXPECT_EQ(whole.status, 1);
    EXPECT_NE(whole.err.find("out of memory"), std::string::npos) << whole.err;
    const run_result section =
        run_fitsconv({"-section", "100:115,2000:2015", "-printmax"}, gzipped, nullptr, limit);
    ASSERT_EQ(section.status, 0) << section.err;
    // The section's own samples, worked out by hand: rows 1999 to 2014 and
    // columns 99 to 114 (from 0) hold (row * 4096 + column) % 1000.
    int lo = 1000, hi = -1;
    for (int r = 1999; r < 2015; r++)
        for (int c = 99; c < 115; c++) {
            const int v = (r * 4096 + c) % 1000;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    char want[64];
    snprintf(want, sizeof want, "%f %f\n", (double)lo, (double)hi);
    EXPECT_EQ(section.out, want);
}

// Everything after the cut works on it as on an image of its own: a section
// converts as the same region written as a file of its own, and the blocks
// of -bin as a double image holding their means (worked out here in file
// order), through -zscale, -percent and the stretches alike.
TEST(SectionBinRun, TheCutConvertsAsTheImageItHolds)
{
    const int cols = 41, rows = 30, side = 3;
    const std::vector<std::string> scaling = {fits_card("BSCALE", "0.25"),
                                              fits_card("BZERO", "-40"),
                                              fits_card("BLANK", "-999")};
    std::vector<double> stored((size_t)cols * rows);
    for (size_t i = 0; i < stored.size(); i++)
        stored[i] = i % 17 == 5 ? -999 : (double)((i * 7919 + (i / 13) * (i % 29)) % 4001) - 1000;
    const std::string file = write_temp_file("cut-whole.fits", fits_image(16, {cols, rows}, stored, scaling));

    // Columns 6 to 33 and rows 4 to 27 (from 1).
    const int x0 = 5, y0 = 3, w = 28, h = 24;
    std::vector<double> region;
    for (int r = y0; r < y0 + h; r++)
        for (int c = x0; c < x0 + w; c++)
            region.push_back(stored[(size_t)r * cols + (size_t)c]);
    const std::string region_file =
        write_temp_file("cut-region.fits", fits_image(16, {w, h}, region, scaling));

    // The means of the section's 3 x 3 blocks (9 x 8 of them), as doubles.
    std::vector<uint64_t> means;
    for (int br = 0; br < h / side; br++)
        for (int bc = 0; bc < w / side; bc++) {
            double sum = 0;
            int count = 0;
            for (int r = br * side; r < br * side + side; r++)
                for (int c = bc * side; c < bc * side + side; c++) {
                    const double v = region[(size_t)r * w + (size_t)c];
                    if (v == -999)
                        continue;
                    sum += v * 0.25 + -40;
                    count++;
                }
            const double mean = count > 0 ? sum / count : NAN;
            uint64_t bits;
            memcpy(&bits, &mean, sizeof bits);
            means.push_back(bits);
        }
    const std::string means_file = write_temp_file(
        "cut-means.fits", image_header(-64, {w / side, h / side}) +
                              pad_block(encode_sample_bits(-64, means)));

    const std::vector<std::vector<std::string>> displays = {
        {}, {"-zscale"}, {"-zscale", "-stretch", "asinh"}, {"-percent", "95"},
        {"-percent", "2,98", "-stretch", "log"}, {"-flip", "-depth", "16"}, {"-printmax"},
    };
    for (const auto &display : displays) {
        std::string shown;
        for (const std::string &a : display)
            shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = display;
        args.insert(args.end(), {"-section", "6:33,4:27", file});
        std::vector<std::string> want_args = display;
        want_args.push_back(region_file);
        const run_result section = run_fitsconv(args);
        const run_result want = run_fitsconv(want_args);
        EXPECT_EQ(section.status, 0) << section.err;
        EXPECT_EQ(section.out, want.out);

        args = display;
        args.insert(args.end(), {"-section", "6:33,4:27", "-bin", "3", file});
        want_args = display;
        want_args.push_back(means_file);
        const run_result binned = run_fitsconv(args);
        const run_result want_binned = run_fitsconv(want_args);
        EXPECT_EQ(binned.status, 0) << binned.err;
        EXPECT_EQ(binned.out, want_binned.out);
    }
}
