// The PNG writer: the rescaling of samples onto 8 or 16 bits, and the image
// header it writes.  The image data is decoded and held to the PGM/PPM by
// tests/scripts/png_check.py, whose decoder is its own.
#include "imagelib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct rescale_case {
    uint32_t maxval;
    uint32_t s;
    uint32_t want;
};

// Worked by hand: s * (2^depth - 1) / M, rounded, halves up.
const rescale_case rescale_cases[] = {
    {0, 0, 0},              // maxval 0 counts as 1
    {1, 0, 0},        {1, 1, 255},
    {2, 1, 128},            // 127.5: a half goes up
    {9, 1, 28},             // 28.33
    {9, 5, 142},            // 141.67
    {10, 1, 26},      {10, 3, 77},   // 25.5, 76.5
    {254, 127, 128},        // 127.5
    {254, 253, 254},        // 253.996
    {255, 0, 0},      {255, 1, 1},   {255, 128, 128}, {255, 255, 255},
    {256, 1, 256},          // 255.996, on 16 bits now
    {256, 128, 32768},      // 32767.5
    {256, 256, 65535},
    {300, 7, 1529},         // 1529.15
    {65534, 32767, 32768},  // 32767.5
    {65534, 65534, 65535},
    {65535, 0, 0},    {65535, 1, 1}, {65535, 32768, 32768}, {65535, 65535, 65535},
};

TEST(PngSample, RescalesByTheRuleWithHalvesUp)
{
    for (const rescale_case &c : rescale_cases) {
        SCOPED_TRACE("maxval " + std::to_string(c.maxval) + ", s " + std::to_string(c.s));
        EXPECT_EQ(pnm_png_sample(c.s, c.maxval), c.want);
    }
}

TEST(PngSample, DepthIsEightUpTo255)
{
    EXPECT_EQ(pnm_png_depth(0), 8);
    EXPECT_EQ(pnm_png_depth(1), 8);
    EXPECT_EQ(pnm_png_depth(255), 8);
    EXPECT_EQ(pnm_png_depth(256), 16);
    EXPECT_EQ(pnm_png_depth(65535), 16);
}

// Over every sample of a spread of maxvals: the result is the nearest
// level, the upper one on a tie (2 s top - M < 2 r M <= 2 s top + M), so
// the ends go to 0 and the top and no level is skipped or repeated.
TEST(PngSample, EverySampleGoesToTheNearestLevel)
{
    for (uint32_t maxval : {1u, 2u, 3u, 7u, 100u, 254u, 256u, 257u, 1000u, 4097u, 65534u}) {
        SCOPED_TRACE("maxval " + std::to_string(maxval));
        const uint64_t m = maxval;
        const uint64_t top = maxval <= 255 ? 255 : 65535;
        uint32_t last = 0;
        for (uint32_t s = 0; s <= maxval; s++) {
            const uint64_t r = pnm_png_sample(s, maxval);
            ASSERT_LT(2 * s * top, 2 * r * m + m) << "s " << s;
            ASSERT_LE(2 * r * m, 2 * s * top + m) << "s " << s;
            if (s > 0) {
                ASSERT_GT(r, last) << "s " << s;
            }
            last = (uint32_t)r;
        }
        EXPECT_EQ(last, top);
    }
}

// The signature and the image header of a written image.
static std::string written_png(int cols, int rows, uint32_t maxval, int format)
{
    std::vector<pixel> row((size_t)cols, pixel{0, 0, 0});
    FILE *f = tmpfile();
    pnm_writepnginit(f, cols, rows, maxval, format);
    for (int r = 0; r < rows; r++)
        pnm_writepngrow(f, row.data(), cols, maxval, format);
    pnm_writepngend(f);
    fflush(f);
    rewind(f);
    std::string bytes;
    int ch;
    while ((ch = getc(f)) != EOF)
        bytes.push_back((char)ch);
    fclose(f);
    return bytes;
}

TEST(PngWrite, HeaderGivesSizeDepthAndColourType)
{
    const struct {
        const char *name;
        int cols, rows;
        uint32_t maxval;
        int format;
        int depth, color_type;
    } cases[] = {
        {"gray, maxval 0", 3, 2, 0, PGM_FORMAT, 8, 0},
        {"gray, maxval 255", 300, 1, 255, PGM_FORMAT, 8, 0},
        {"gray, maxval 256", 1, 70000, 256, PGM_FORMAT, 16, 0},
        {"RGB, maxval 9", 2, 5, 9, PPM_FORMAT, 8, 2},
        {"RGB, maxval 65535", 258, 3, 65535, PPM_FORMAT, 16, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string png = written_png(c.cols, c.rows, c.maxval, c.format);
        ASSERT_GE(png.size(), 33u);
        EXPECT_EQ(png.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
        const auto u32 = [&](size_t at) {
            return (uint32_t)(unsigned char)png[at] << 24 | (uint32_t)(unsigned char)png[at + 1] << 16 |
                   (uint32_t)(unsigned char)png[at + 2] << 8 | (uint32_t)(unsigned char)png[at + 3];
        };
        EXPECT_EQ(u32(16), (uint32_t)c.cols);
        EXPECT_EQ(u32(20), (uint32_t)c.rows);
        EXPECT_EQ(png[24], c.depth);
        EXPECT_EQ(png[25], c.color_type);
        // Compression, filter method, no interlacing.
        EXPECT_EQ(png.substr(26, 3), std::string(3, '\0'));
        EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
    }
}

TEST(PngWriteDeathTest, MaxvalPast65535EndsTheRun)
{
    EXPECT_EXIT(written_png(1, 1, 65536, PGM_FORMAT), testing::ExitedWithCode(1),
                "maxval 65536 is too large");
}
