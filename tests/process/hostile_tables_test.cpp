// Tile-compressed files whose table an attacker changed: each one that is
// still valid gives its exact image, every other ends the run with one
// error line naming the keyword, column or tile, status 1 and nothing on
// standard output, the same by name, through a pipe and gzipped, on one
// thread or two.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"
#include "tiled_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

// The image to compress: a ramp along the columns plus noise from a fixed seed, so two runs build
// the same bytes. The unsigned product wraps at 2^32, and x >> 27 keeps the top five bits, 0 to
// 31. With 37 columns v lies between 20 and 87, which fits 8 bits; deeper samples become 300 + 7v,
// from 440 to 909, inside the 0 to 4000 of RANGE.
static std::string sky(int bitpix, int cols, int rows)
{
    std::vector<double> values;
    uint32_t x = 4242;
    for (int i = 0; i < cols * rows; i++) {
        x = x * 1664525u + 1013904223u;
        const double v = 20 + (i % cols) + (double)(x >> 27);
        values.push_back(bitpix == 8 ? v : 300 + 7 * v);
    }
    return fits_image(bitpix, {cols, rows}, values);
}

// The first card of keyword in the header of HDU 1 (the table), replaced
// by replacement (a whole card).
static std::string with_card(std::string fz, const std::string &keyword,
                             const std::string &replacement)
{
    // Padding to the full eight-character field keeps a short keyword from matching a longer one:
    // ZNAXIS does not match ZNAXIS2.
    const std::string key = (keyword + "        ").substr(0, 8);
    // The primary holds no data and its header takes one block of 2880 bytes, so the table's
    // header starts at 2880. The replacement must be exactly 80 bytes, or the cards and data after
    // it would move off their offsets.
    for (size_t at = 2880; at + 80 <= fz.size(); at += 80) {
        if (fz.compare(at, 8, key) == 0 && fz.compare(at + 8, 1, "=") == 0) {
            fz.replace(at, 80, replacement);
            return fz;
        }
        if (fz.compare(at, 3, "END") == 0 && fz[at + 3] == ' ')
            break;
    }
    // Throwing stops a misspelt keyword from handing back an unchanged file, which a test of a
    // valid file would pass without testing anything.
    throw std::runtime_error("no " + keyword + " in the table's header");
}

// The value is passed as header text, so the caller writes the quotes of a FITS string itself, as
// in 'X'.
static std::string with_value(const std::string &fz, const std::string &keyword,
                              const std::string &value)
{
    return with_card(fz, keyword, fits_card(keyword, value));
}

// The table's header with card added before its END card.
static std::string with_new_card(std::string fz, const std::string &card)
{
    for (size_t at = 2880; at + 80 <= fz.size(); at += 80) {
        if (fz.compare(at, 3, "END") == 0 && fz[at + 3] == ' ') {
            // END in the last card of a block has no padding after it to move into: at 5680, at +
            // 80 is 5760, twice 2880, and the new END would overwrite the table's first row.
            if ((at + 80) % 2880 == 0)
                throw std::runtime_error("no room for a card");
            // The card takes END's place and END takes the blank card after it, so the file keeps
            // its length and the table's data its offset.
            fz.replace(at, 80, card);
            fz.replace(at + 80, 80, fits_card("END"));
            return fz;
        }
    }
    throw std::runtime_error("no END");
}

// The .fz cut just after its table's header.
static std::string cut_after_table_header(const std::string &fz)
{
    // The end of the END card is rounded up to a whole block: END at 5680 cuts at 5760, END at
    // 5760 cuts at 8640.
    for (size_t at = 2880; at + 80 <= fz.size(); at += 80)
        if (fz.compare(at, 3, "END") == 0 && fz[at + 3] == ' ')
            return fz.substr(0, (at + 80 + 2879) / 2880 * 2880);
    throw std::runtime_error("no END");
}

// A range given outright lets a run convert without a scan; the tests pair it with options that
// must first read the samples.
static const std::vector<std::string> RANGE = {"-min", "0", "-max", "4000"};

// Every way of reading the file, on one thread and on two, ends with the
// one error line.
static void expect_refused(const std::string &name, const std::string &fz,
                           const std::string &error)
{
    SCOPED_TRACE(name);
    const std::string path = write_temp_file("hostile.fz", fz);
    const std::string gz = write_temp_file("hostile.fz.gz", gzip_member(fz));
    // Two thread counts, two option sets and three ways in make twelve runs for one file. The same
    // error is expected from all, so with two threads the tile named may not depend on which
    // thread finishes first.
    for (const char *threads : {"1", "2"}) {
        for (const std::vector<std::string> &options :
             {RANGE, std::vector<std::string>{"-percent", "99"}}) {
            std::vector<std::string> base = {"-threads", threads};
            base.insert(base.end(), options.begin(), options.end());
            struct way {
                const char *name;
                std::vector<std::string> args;
                std::string in;
            };
            std::vector<std::string> named = base, gzipped = base, piped = base;
            named.push_back(path);
            gzipped.push_back(gz);
            const way ways[] = {{"by name", named, ""},
                                {"gzipped", gzipped, ""},
                                {"on standard input", piped, fz}};
            for (const way &w : ways) {
                SCOPED_TRACE(std::string(w.name) + ", " + threads + " threads, " + options[0]);
                const run_result r = run_fitsconv(w.args, w.in);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                const std::vector<std::string> lines = lines_of(r.err);
                // lines.back() is undefined on an empty vector, so a run that printed nothing has
                // to stop here.
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines.back(), "fitsconv: error reading compressed image: " + error);
                // Lines before the error may be progress messages; a second error line, or a
                // message broken in two, fails here.
                for (size_t i = 0; i + 1 < lines.size(); i++)
                    EXPECT_TRUE(is_progress_line(lines[i])) << lines[i];
            }
        }
    }
}

// The file converts as the original image, uncompressed by funpack, does.
static void expect_exact(const std::string &name, const std::string &fz,
                         const std::string &original_fz_path)
{
    SCOPED_TRACE(name);
    // The reference is unpacked from the untouched file, since funpack might read the altered
    // header differently.
    const std::string plain = funpack_file(original_fz_path);
    const std::string path = write_temp_file("valid.fz", fz);
    for (const std::vector<std::string> &options :
         {RANGE, std::vector<std::string>{"-zscale"}, std::vector<std::string>{"-scanmax"}}) {
        std::vector<std::string> a = options, b = options;
        a.push_back(path);
        b.push_back(plain);
        const run_result got = run_fitsconv(a), want = run_fitsconv(b);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(want.status, 0) << want.err;
        EXPECT_EQ(got.out, want.out);
        // The piped run is held to the same image; its messages are not compared.
        const run_result piped = run_fitsconv(options, fz);
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.out, want.out);
    }
}

TEST(HostileTables, ValidFilesGiveTheirImageAndTheRestOneLine)
{
    REQUIRE_FPACK_TOOLS();
    // The paths are kept beside the bytes because expect_exact unpacks the original from disk,
    // while the edits work on copies of the bytes.
    const std::string rice16_path = fpack_fixture("h-rice16", sky(16, 37, 29), "-r");
    const std::string rice8_path = fpack_fixture("h-rice8", sky(8, 37, 29), "-r");
    const std::string rice16 = file_bytes(rice16_path);
    const std::string rice8 = file_bytes(rice8_path);
    const std::string hcompress = file_bytes(fpack_fixture("h-hcomp", sky(16, 37, 29), "-h"));

    // A parameter's name the compression does not define is passed over,
    // and its value with it: BLOCKSIZE is then 32, as fpack wrote it.
    expect_exact("ZNAME1 'X', ZVAL1 0", with_value(with_value(rice16, "ZNAME1", "'X'"), "ZVAL1", "0"),
                 rice16_path);
    // Parameter names match by case: were 'blocksize' taken for BLOCKSIZE, its value 0 would
    // replace the 32 and the image would not come out the same.
    expect_exact("ZNAME1 'blocksize', ZVAL1 0",
                 with_value(with_value(rice16, "ZNAME1", "'blocksize'"), "ZVAL1", "0"), rice16_path);
    // ZQUANTIZ means nothing for integers.
    expect_exact("ZQUANTIZ 'NONE' on integers",
                 with_new_card(rice16, fits_card("ZQUANTIZ", "'NONE'")), rice16_path);

    const std::string rice_past_end = "tile 1 is damaged: its Rice code runs past its end";
    expect_refused("HCOMPRESS read as Rice", with_value(hcompress, "ZCMPTYPE", "'RICE_1'"),
                   rice_past_end);
    // An integer table relabelled as floating point has no ZSCALE or ZZERO to turn its integers
    // into samples, so it is refused for that and not decoded as integers.
    for (const char *bitpix : {"-32", "-64"}) {
        expect_refused(std::string("8-bit Rice as ZBITPIX ") + bitpix,
                       with_value(rice8, "ZBITPIX", bitpix),
                       "a floating-point image in RICE_1 tiles needs ZSCALE and ZZERO");
        expect_refused(std::string("16-bit Rice as ZBITPIX ") + bitpix,
                       with_value(rice16, "ZBITPIX", bitpix),
                       "a floating-point image in RICE_1 tiles needs ZSCALE and ZZERO");
    }
    // The fixture has one tile a row, so 29 rows of samples make 29 table rows. A ZNAXIS2 of 30
    // asks for 30 tiles; a ZTILE2 of 2 asks for 15, as 29 / 2 rounds up for the last, shorter
    // tile. Too many table rows are refused just as too few are.
    expect_refused("ZNAXIS2 one more", with_value(rice16, "ZNAXIS2", "30"),
                   "the table has 29 rows for 30 tiles (NAXIS2)");
    expect_refused("ZTILE2 of two rows", with_value(rice16, "ZTILE2", "2"),
                   "the table has 29 rows for 15 tiles (NAXIS2)");
    expect_refused("NAXIS2 one less", with_value(rice16, "NAXIS2", "28"),
                   "the table has 28 rows for 29 tiles (NAXIS2)");
    // ZNAME1 stays and still names a parameter, so its missing value is an error and no default
    // stands in for it.
    expect_refused("ZVAL1 missing", with_card(rice16, "ZVAL1", fits_card("COMMENT no value")),
                   "ZVAL1 is missing");
    // The header still declares 29 rows but no byte follows it, so reading fails at the first row.
    expect_refused("the table cut after its header", cut_after_table_header(rice16),
                   "the table ends before the row of tile 1");
    // A message that repeated this value as it stands would spread over two lines and fail the
    // check in expect_refused.
    expect_refused("NAXIS1 holding a newline", with_value(rice16, "NAXIS1", "\n8"),
                   "NAXIS1 is not a whole number");
    // The leading 1 must not be accepted on its own: the byte after it makes the whole value
    // invalid.
    expect_refused("TFIELDS garbled", with_value(rice16, "TFIELDS", "1\x7f"),
                   "TFIELDS is not a whole number");
}
