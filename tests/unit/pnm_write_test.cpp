// The PGM / PPM writer: raw and plain forms, sample widths, limits, errors.
#include "imagelib.h"

#include "files.h"
#include "fits_bytes.h"

#include <gtest/gtest.h>

// Writes a cols x rows image whose pixels come from values (r, g, b per
// pixel) and returns the bytes written.
static std::string write_image(int cols, int rows,
                               const std::vector<pixel> &values,
                               uint32_t maxval, int format, int plain)
{
    // The writer takes an array of row pointers, so the flat list is copied into one: pixel (r, c)
    // comes from values[r * cols + c], and values must hold at least cols * rows entries.
    pixel **a = (pixel **)pm_allocarray(cols, rows, (int)sizeof(pixel));
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
            a[r][c] = values[r * cols + c];
    FILE *f = tmpfile();
    pnm_writepnm(f, a, cols, rows, maxval, format, plain);
    pm_freearray((void **)a, rows);
    // The stream was last written to; C requires a flush or a reposition before it may be read.
    fflush(f);
    std::string bytes;
    rewind(f);
    // An int, not a char, so that a 0xFF sample byte is not taken for EOF.
    int ch;
    while ((ch = getc(f)) != EOF)
        bytes.push_back((char)ch);
    fclose(f);
    return bytes;
}

// Gray samples travel in b. With r and g left at 0, a writer that took its gray from either of
// them would give zeros and fail the comparisons.
static std::vector<pixel> gray(const std::vector<uint32_t> &v)
{
    std::vector<pixel> p;
    for (uint32_t x : v)
        p.push_back({0, 0, x});
    return p;
}

TEST(PnmWrite, RawAndPlainForms)
{
    // The second pixel tells the byte order apart: 300 is 0x012C, so raw 16-bit output must hold
    // 01 2c, and 65535 fills both bytes.
    const std::vector<pixel> rgb = {{1, 2, 3}, {300, 0, 65535}};
    struct {
        const char *name;
        int cols, rows;
        std::vector<pixel> pixels;
        uint32_t maxval;
        int format, plain;
        // Raw expectations contain zero bytes, so their lengths are given explicitly. In the first
        // case the header takes 3 + 4 + 4 = 11 bytes and the six samples bring it to 17.
        std::string want;
    } cases[] = {
        {"pgm 8-bit raw", 3, 2, gray({0, 7, 255, 128, 1, 2}), 255, PGM_FORMAT, 0,
         std::string("P5\n3 2\n255\n\x00\x07\xff\x80\x01\x02", 17)},
        {"pgm 16-bit raw, msb first", 2, 1, gray({258, 65535}), 65535, PGM_FORMAT, 0,
         std::string("P5\n2 1\n65535\n\x01\x02\xff\xff", 17)},
        {"pgm maxval 256 takes two bytes", 1, 1, gray({256}), 256, PGM_FORMAT, 0,
         std::string("P5\n1 1\n256\n\x01\x00", 13)},
        {"ppm 8-bit raw", 1, 1, {{10, 20, 30}}, 255, PPM_FORMAT, 0,
         std::string("P6\n1 1\n255\n\x0a\x14\x1e", 14)},
        {"ppm 16-bit raw", 2, 1, rgb, 65535, PPM_FORMAT, 0,
         std::string("P6\n2 1\n65535\n\x00\x01\x00\x02\x00\x03\x01\x2c\x00\x00\xff\xff", 25)},
        {"pgm plain", 3, 2, gray({0, 7, 255, 128, 1, 2}), 255, PGM_FORMAT, 1,
         "P2\n3 2\n255\n0 7 255\n128 1 2\n"},
        {"ppm plain", 2, 1, rgb, 65535, PPM_FORMAT, 1,
         "P3\n2 1\n65535\n1 2 3 300 0 65535\n"},
        {"maxval 0 is written as 1", 2, 1, gray({0, 0}), 0, PGM_FORMAT, 0,
         std::string("P5\n2 1\n1\n\x00\x00", 11)},
        {"maxval 0 plain", 2, 1, gray({0, 0}), 0, PGM_FORMAT, 1,
         "P2\n2 1\n1\n0 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_image(c.cols, c.rows, c.pixels, c.maxval, c.format, c.plain),
                  c.want);
    }
}

TEST(PnmWrite, PlainLinesStayWithinSeventyCharacters)
{
    const int cols = 100;
    std::vector<uint32_t> values;
    // Steps of 331 mix numbers of one to five digits, so lines reach the limit at differing
    // lengths. The last, 199 * 331 = 65869, wraps to 333.
    for (int i = 0; i < cols * 2; i++)
        values.push_back((uint32_t)(i * 331 % 65536));
    std::string text = write_image(cols, 2, gray(values), 65535, PGM_FORMAT, 1);
    std::vector<std::string> lines = lines_of(text);
    std::vector<uint32_t> read_back;
    // Starts after the three header lines: the magic number, the size and the maxval.
    for (size_t i = 3; i < lines.size(); i++) {
        EXPECT_LE(lines[i].size(), 70u) << lines[i];
        size_t pos = 0;
        while (pos < lines[i].size()) {
            size_t used = 0;
            // stoul reports in used how many characters it took, and pos moves on by that many;
            // the loop below then steps over the blanks before the next number.
            read_back.push_back((uint32_t)std::stoul(lines[i].substr(pos), &used));
            pos += used;
            while (pos < lines[i].size() && lines[i][pos] == ' ')
                pos++;
        }
    }
    // Short lines alone would not prove the wrapping right: a number dropped, split or joined to
    // its neighbour at a break shows here.
    EXPECT_EQ(read_back, values);
}

TEST(PnmWrite, LargeRawImageIsWrittenWhole)
{
    // Larger than the writer's buffer, with a width that does not divide it.
    const int cols = 1001, rows = 300;
    std::vector<pixel> p;
    // The three moduli differ, so the channels drift apart and a shifted or swapped sample shows.
    // The largest value is 254, which fits the maxval of 255.
    for (int i = 0; i < cols * rows; i++)
        p.push_back({(uint32_t)(i % 251), (uint32_t)(i % 253), (uint32_t)(i % 255)});
    std::string bytes = write_image(cols, rows, p, 255, PPM_FORMAT, 0);
    const std::string head = "P6\n1001 300\n255\n";
    ASSERT_EQ(bytes.size(), head.size() + (size_t)cols * rows * 3);
    // 997 is just under the width of 1001, so each check falls one row down and four columns to
    // the left: pixel 997 is in row 0, column 997, and pixel 1994 in row 1, column 993.
    for (int i = 0; i < cols * rows; i += 997) {
        EXPECT_EQ((unsigned char)bytes[head.size() + 3 * i], i % 251);
        EXPECT_EQ((unsigned char)bytes[head.size() + 3 * i + 2], i % 255);
    }
}

TEST(PnmWriteDeathTest, MaxvalAbove65535IsAnError)
{
    // 65536 is the first maxval that two bytes cannot hold. The writer ends the process, so the
    // call runs in the child that EXPECT_EXIT starts.
    EXPECT_EXIT(write_image(1, 1, gray({0}), 65536, PGM_FORMAT, 0),
                testing::ExitedWithCode(1), "maxval 65536");
}

TEST(PnmWriteDeathTest, FullDiskIsReported)
{
    // On Linux /dev/full opens normally but fails each write with "no space". The image is 512 *
    // 512 * 3 = 786432 bytes. Should the writer return without noticing, exit(0) gives the wrong
    // status and the test fails.
    EXPECT_EXIT(
        {
            FILE *full = fopen("/dev/full", "wb");
            pixel **a = (pixel **)pm_allocarray(512, 512, (int)sizeof(pixel));
            pnm_writepnm(full, a, 512, 512, 255, PPM_FORMAT, 0);
            exit(0);
        },
        testing::ExitedWithCode(1), "error writing output: No space left on device");
}

// The plain form written the plain way: each number in decimal, one blank
// between numbers, a line break instead when the line would pass 70
// characters, a line break after every row.
static std::string plain_by_rule(int cols, int rows, const std::vector<pixel> &p,
                                 uint32_t maxval, int color)
{
    // maxval is printed as given, whereas the writer turns 0 into 1, so callers must pass 1 or
    // more for the two to agree.
    std::string out = std::string(color ? "P3\n" : "P2\n") + std::to_string(cols) + " " +
                      std::to_string(rows) + "\n" + std::to_string(maxval) + "\n";
    for (int r = 0; r < rows; r++) {
        // Characters on the current output line, its line break not counted. It starts afresh with
        // each row, as no line holds numbers from two rows.
        size_t length = 0;
        bool first = true;
        for (int c = 0; c < cols; c++) {
            const pixel &px = p[r * cols + c];
            std::vector<uint32_t> numbers = color ? std::vector<uint32_t>{px.r, px.g, px.b}
                                                  : std::vector<uint32_t>{px.b};
            // The blank counts towards the limit: after 64 characters a five-digit number makes 64
            // + 1 + 5 = 70 and stays, after 65 it would make 71 and starts a new line. A pixel's
            // three numbers may be parted this way.
            for (uint32_t v : numbers) {
                std::string s = std::to_string(v);
                if (first) {
                    out += s;
                    length = s.size();
                    first = false;
                } else if (length + 1 + s.size() > 70) {
                    out += "\n" + s;
                    length = s.size();
                } else {
                    out += " " + s;
                    length += 1 + s.size();
                }
            }
        }
        // Written even for a row without columns, so a 0 x 3 image is its header and three empty
        // lines, while a 4 x 0 image is the header alone.
        out += "\n";
    }
    return out;
}

TEST(PnmWrite, PlainFormMatchesTheRuleForEveryKindOfNumber)
{
    // Large images take the writer's table of decimal forms, small ones do
    // not; numbers above maxval and with six or more digits take the long
    // way; outputs larger than the writer's buffer are flushed mid-row.
    struct {
        const char *name;
        int cols, rows;
        uint32_t maxval;
        int color;
    } cases[] = {
        {"small gray", 7, 3, 255, 0},
        {"small colour", 5, 2, 65535, 1},
        {"one column", 1, 40, 9, 0},
        {"gray, table", 301, 100, 255, 0},
        {"gray 16-bit, table", 700, 400, 65535, 0},
        {"colour 16-bit, table", 311, 300, 65535, 1},
        {"colour, maxval 1", 129, 40, 1, 1},
        {"rows without columns", 0, 3, 255, 0},
        {"no rows", 4, 0, 255, 1},
    };
    // Values on both sides of a change in digit count, such as 9 and 10 or 99999 and 100000, up to
    // the largest that 32 bits hold.
    const uint32_t awkward[] = {0, 9, 10, 99, 100, 9999, 10000, 65535, 99999, 100000,
                                1234567, 4294967295u};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<pixel> p((size_t)c.cols * c.rows);
        // A fixed seed gives the same image on each run, so a failure can be repeated.
        uint32_t x = 17;
        for (size_t i = 0; i < p.size(); i++) {
            uint32_t v[3];
            for (uint32_t &s : v) {
                // Unsigned arithmetic wraps at 32 bits, which the generator relies on. Its low
                // bits repeat after short periods, so the samples are taken from x >> 8.
                x = x * 1664525u + 1013904223u;
                // Mostly within maxval, now and then anything at all.
                s = x % 61 == 0 ? awkward[(x >> 8) % 12] : (x >> 8) % (c.maxval + 1);
            }
            p[i] = c.color ? pixel{v[0], v[1], v[2]} : pixel{0, 0, v[2]};
        }
        std::string got = write_image(c.cols, c.rows, p, c.maxval,
                                      c.color ? PPM_FORMAT : PGM_FORMAT, 1);
        std::string want = plain_by_rule(c.cols, c.rows, p, c.maxval, c.color);
        // Sizes first: a mismatch ends the test with two readable numbers. The contents are then
        // compared as a bool, which keeps megabytes of text out of the failure message.
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

TEST(PnmWrite, RawFormMatchesTheRuleForEveryWidth)
{
    // One byte per sample below maxval 256, else two, most significant
    // first; the writer's several-at-a-time paths against that rule, with
    // widths that are not a multiple of their step and an image larger
    // than the writer's buffer.
    struct {
        const char *name;
        int cols, rows;
        uint32_t maxval;
        int color;
    } cases[] = {
        {"gray 8-bit", 7, 5, 255, 0},        {"gray 16-bit", 9, 3, 65535, 0},
        {"colour 8-bit", 5, 3, 200, 1},      {"colour 16-bit", 7, 3, 65535, 1},
        {"colour 16-bit, one pixel", 1, 2, 1000, 1},
        {"colour 16-bit, large", 1001, 90, 65535, 1},
        {"gray 16-bit, large", 1003, 300, 40000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<pixel> p((size_t)c.cols * c.rows);
        uint32_t x = 5;
        for (pixel &px : p) {
            uint32_t v[3];
            for (uint32_t &s : v) {
                x = x * 1664525u + 1013904223u;
                // Kept within maxval, unlike in the plain test: with maxval 200 the samples run
                // from 0 to 200 and fit their single byte.
                s = (x >> 8) % (c.maxval + 1);
            }
            px = c.color ? pixel{v[0], v[1], v[2]} : pixel{0, 0, v[2]};
        }
        std::string want = std::string(c.color ? "P6\n" : "P5\n") + std::to_string(c.cols) +
                           " " + std::to_string(c.rows) + "\n" + std::to_string(c.maxval) + "\n";
        for (const pixel &px : p) {
            std::vector<uint32_t> samples = c.color ? std::vector<uint32_t>{px.r, px.g, px.b}
                                                    : std::vector<uint32_t>{px.b};
            for (uint32_t s : samples) {
                // The width follows maxval, not the sample: with maxval 1000 a sample of 5 is
                // still written as 00 05.
                if (c.maxval > 255)
                    want.push_back((char)(s >> 8));
                want.push_back((char)(s & 0xFF));
            }
        }
        std::string got = write_image(c.cols, c.rows, p, c.maxval,
                                      c.color ? PPM_FORMAT : PGM_FORMAT, 0);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

// Reads a stream back from its start and closes it, so it can be called once per stream. A file
// from tmpfile is gone afterwards.
static std::string contents_of(FILE *f)
{
    fflush(f);
    rewind(f);
    std::string bytes;
    int ch;
    while ((ch = getc(f)) != EOF)
        bytes.push_back((char)ch);
    fclose(f);
    return bytes;
}

TEST(PnmWriteRows, TwoImagesWrittenRowByRowInTurnMatchTheRules)
{
    // Each row comes from a buffer of its own, and two images with
    // different settings are written a row of each in turn, so that nothing
    // the writer keeps from one row to the next (its buffer, its table of
    // decimal forms) can carry over wrongly.  The wide 16-bit image is large
    // enough for the table.
    struct image_case {
        int cols, rows;
        uint32_t maxval;
        int color, plain;
    };
    // Both images of a pair must have the same number of rows, since the loop that writes them
    // takes its count from the first. The pairs mix gray with colour, plain with raw, and wide
    // with narrow.
    const image_case pairs[][2] = {
        {{700, 400, 65535, 0, 1}, {5, 400, 255, 1, 1}},
        {{311, 300, 65535, 1, 1}, {900, 300, 1000, 0, 1}},
        {{1003, 30, 40000, 0, 0}, {7, 30, 200, 1, 0}},
        {{9, 20, 65535, 1, 0}, {40, 20, 9, 0, 1}},
        {{0, 3, 255, 0, 1}, {3, 3, 255, 0, 0}},
    };
    for (const auto &pair : pairs) {
        std::vector<pixel> images[2];
        FILE *out[2];
        for (int k = 0; k < 2; k++) {
            const image_case &c = pair[k];
            images[k].resize((size_t)c.cols * c.rows);
            // Seeds 29 and 30 give the two images different samples, so a row that ended up in the
            // wrong stream would show.
            uint32_t x = 29 + k;
            for (pixel &px : images[k]) {
                uint32_t v[3];
                for (uint32_t &s : v) {
                    x = x * 1664525u + 1013904223u;
                    s = (x >> 8) % (c.maxval + 1);
                }
                px = c.color ? pixel{v[0], v[1], v[2]} : pixel{0, 0, v[2]};
            }
            out[k] = tmpfile();
            // Both headers are written before any row, so the second image's start falls between
            // the first one's start and its rows.
            pnm_writepnminit(out[k], c.cols, c.rows, c.maxval,
                             c.color ? PPM_FORMAT : PGM_FORMAT, c.plain);
        }
        for (int r = 0; r < pair[0].rows; r++) {
            for (int k = 0; k < 2; k++) {
                const image_case &c = pair[k];
                // The copy lives for one call only, so the writer cannot lean on a row's
                // neighbours or on an earlier row's memory. An image without columns still passes
                // its empty rows, because the plain form owes a line break for each.
                std::vector<pixel> row(images[k].begin() + (size_t)r * c.cols,
                                       images[k].begin() + (size_t)(r + 1) * c.cols);
                pnm_writepnmrow(out[k], row.data(), c.cols, c.maxval,
                                c.color ? PPM_FORMAT : PGM_FORMAT, c.plain);
            }
        }
        for (int k = 0; k < 2; k++) {
            const image_case &c = pair[k];
            SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows) +
                         (c.color ? " colour" : " gray") + (c.plain ? " plain" : " raw") +
                         " maxval " + std::to_string(c.maxval));
            // No closing call follows the last row, so by then the writer must have handed
            // everything to the stream; whatever it still held back would be missing here.
            const std::string got = contents_of(out[k]);
            std::string want;
            if (c.plain) {
                want = plain_by_rule(c.cols, c.rows, images[k], c.maxval, c.color);
            } else {
                want = std::string(c.color ? "P6\n" : "P5\n") + std::to_string(c.cols) + " " +
                       std::to_string(c.rows) + "\n" + std::to_string(c.maxval) + "\n";
                for (const pixel &px : images[k]) {
                    for (uint32_t s : c.color ? std::vector<uint32_t>{px.r, px.g, px.b}
                                              : std::vector<uint32_t>{px.b}) {
                        if (c.maxval > 255)
                            want.push_back((char)(s >> 8));
                        want.push_back((char)(s & 0xFF));
                    }
                }
            }
            ASSERT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
            // Rows written one at a time must also give the same bytes as pnm_writepnm does for
            // the whole array.
            EXPECT_TRUE(got == write_image(c.cols, c.rows, images[k], c.maxval,
                                           c.color ? PPM_FORMAT : PGM_FORMAT, c.plain));
        }
    }
}
