// The image library's option matching, number scans and arrays.
#include "imagelib.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

// One argument tried against one keyword. least is the fewest characters that may match, one
// leading dash included: "-ma" matches "-max" at 3, "-m" does not. want is 1 for a match, else 0.
struct keymatch_case {
    const char *arg;
    const char *keyword;
    int least;
    int want;
};

TEST(Keymatch, AbbreviationsDashesAndCase)
{
    // A second leading dash does not count towards least: "--ma" passes at 3 and "--m" fails, just
    // as "-ma" and "-m" do. A third dash, a capital letter or a character past the keyword's end
    // breaks the match.
    const keymatch_case cases[] = {
        {"-i", "-image", 2, 1},       {"-image", "-image", 2, 1},
        {"-imagex", "-image", 2, 0},  {"-ma", "-max", 3, 1},
        {"-mi", "-min", 3, 1},        {"-m", "-max", 3, 0},
        {"-m", "-min", 3, 0},         {"--max", "-max", 3, 1},
        {"--ma", "-max", 3, 1},       {"--m", "-max", 3, 0},
        {"-MAX", "-max", 3, 0},       {"-Image", "-image", 2, 0},
        {"---max", "-max", 3, 0},     {"--", "-max", 2, 0},
        {"max", "-max", 3, 0},        {"-p", "-printmax", 2, 1},
        {"-n", "-noraw", 2, 1},       {"-s", "-scanmax", 2, 1},
    };
    for (const keymatch_case &c : cases) {
        SCOPED_TRACE(std::string(c.arg) + " vs " + c.keyword);
        EXPECT_EQ(pm_keymatch(c.arg, c.keyword, c.least) != 0, c.want == 1);
    }
}

TEST(ScanInt, PrefixSignsAndOverflow)
{
    // The scan stops at the first character that cannot continue the number, so "1e3" gives 1. A
    // value outside int fails instead of being clipped. Where ok is 0, want is filler and is not
    // compared.
    struct {
        const char *text;
        int ok;
        int want;
    } cases[] = {
        {"12", 1, 12},       {"12abc", 1, 12},   {"  -5", 1, -5},
        {"+7", 1, 7},        {"abc", 0, 0},      {"", 0, 0},
        {"-", 0, 0},         {"2147483647", 1, 2147483647},
        {"-2147483648", 1, -2147483647 - 1},     {"2147483648", 0, 0},
        {"-2147483649", 0, 0},                   {"99999999999999999999", 0, 0},
        {"3.7", 1, 3},       {"1e3", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // No case wants -999, so a scan that reports success without storing a value shows.
        int v = -999;
        EXPECT_EQ(pm_scan_int(c.text, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.want);
        }
    }
}

TEST(ScanDouble, DecimalFortranExponentAndTrailingText)
{
    // An exponent letter with no digits after it is trailing text, so "1.5D" gives 1.5. Overflow
    // succeeds here with HUGE_VAL, where the int scan fails.
    struct {
        const char *text;
        int ok;
        double want;
    } cases[] = {
        {"1.5", 1, 1.5},           {"  -2.25 / comment", 1, -2.25},
        {"1.5D+03", 1, 1500.0},    {"1.5d3", 1, 1500.0},
        {"-4.0D-01", 1, -0.4},     {"1.5E+03", 1, 1500.0},
        {"12abc", 1, 12.0},        {".5", 1, 0.5},
        {"7.", 1, 7.0},            {"1.5D", 1, 1.5},
        {"1.5Dx", 1, 1.5},         {"'string'", 0, 0},
        {"", 0, 0},                {"-", 0, 0},
        {"1e999", 1, HUGE_VAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        double v = -999;
        EXPECT_EQ(pm_scan_double(c.text, &v), c.ok);
        if (c.ok) {
            // Compared exactly: "-4.0D-01" must give the same double as the literal -0.4.
            EXPECT_EQ(v, c.want);
        }
    }
}

TEST(AllocArray, RowsAreContiguousZeroedAndFreeable)
{
    const int cols = 5, rows = 4;
    pixel **a = (pixel **)pm_allocarray(cols, rows, (int)sizeof(pixel));
    for (int r = 0; r < rows; r++) {
        // Each row starts cols pixels after the one before, so the rows form one block without
        // gaps.
        if (r > 0) {
            EXPECT_EQ(a[r], a[r - 1] + cols);
        }
        for (int c = 0; c < cols; c++) {
            // Tested just before this pixel is written, so an earlier nonzero write that landed
            // here as well would show.
            EXPECT_EQ(a[r][c].r + a[r][c].g + a[r][c].b, 0u);
            a[r][c].b = (uint32_t)(r * cols + c);
        }
    }
    // The last pixel holds 3 * 5 + 4 = 19.
    EXPECT_EQ(a[3][4].b, 19u);
    pm_freearray((void **)a, rows);
}

TEST(AllocArrayDeathTest, OverflowingSizeIsACleanError)
{
    // The product is about 5.5e19 bytes, past the 1.8e19 that 64 bits can count.
    EXPECT_EXIT(pm_allocarray(2147483647, 2147483647, 12),
                testing::ExitedWithCode(1), "out of memory");
}

TEST(AllocArrayDeathTest, SizePastThirtyTwoBitsIsAddressedWhole)
{
    // 40000 x 40000 x 12 bytes is 19.2e9: past 32 bits, within 64.  A
    // machine that cannot map it must give the clean error; where it is
    // mapped, the last row must stand where 64-bit arithmetic puts it, and
    // its last pixel must be a pixel of its own.
    EXPECT_EXIT(
        {
            pixel **a = (pixel **)pm_allocarray(40000, 40000, (int)sizeof(pixel));
            a[0][0].b = 1;
            a[39999][39999].b = 2;
            bool whole = (char *)a[39999] - (char *)a[0] == 39999LL * 40000 * 12 &&
                         a[0][0].b == 1 && a[39999][39999].b == 2;
            fprintf(stderr, whole ? "addressed whole\n" : "rows misplaced\n");
            _exit(1);
        },
        testing::ExitedWithCode(1), "addressed whole|out of memory");
}
