// Undefined integer samples (a BLANK card), run as a process: left out of
// the scan and of -percent, written as maxval, in every way the samples are
// mapped.  The ranges and pixels are worked out by hand from the defined
// samples alone.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>


static std::vector<std::string> blank_card(const char *value,
                                           std::vector<std::string> more = {})
{
    more.insert(more.begin(), fits_card("BLANK", value));
    return more;
}

// A raw PNM image from its header line and 8-bit samples.
static std::string pnm(const std::string &head, std::initializer_list<int> samples)
{
    return head + raw_bytes(samples);
}

// A 16-bit 4 x 2 image whose defined samples run from 100 to 140, with
// BLANK = -32768 twice: a scan that counted it would take the range down
// to -32768.
static const std::vector<double> S16 = {-32768, 100, 140, -32768, 120, 110, 104, 130};

TEST(Blank, ScanPrintmaxAndConversion)
{
    const std::vector<std::string> scale = {fits_card("BSCALE", "2"), fits_card("BZERO", "1000")};
    const process_case cases[] = {
        {"-printmax: the range of the defined samples", fits_image(16, {4, 2}, S16, blank_card("-32768")),
         {"-p"}, 0, "100.000000 140.000000\n", {SCANNING}},
        {"converted: width 40, BLANK as maxval", fits_image(16, {4, 2}, S16, blank_card("-32768")),
         {}, 0, pnm("P5\n4 2\n40\n", {40, 0, 40, 40, 20, 10, 4, 30}), {SCANNING, WRITING_PGM}},
        // 2v + 1000: 1200 to 1280; BLANK is the stored value, not the
        // physical one.
        {"BSCALE and BZERO, -printmax",
         fits_image(16, {4, 2}, S16, blank_card("-32768", scale)), {"-p"}, 0,
         "1200.000000 1280.000000\n", {SCANNING}},
        {"BSCALE and BZERO, converted",
         fits_image(16, {4, 2}, S16, blank_card("-32768", scale)), {}, 0,
         pnm("P5\n4 2\n80\n", {80, 0, 80, 80, 40, 20, 8, 60}), {SCANNING, WRITING_PGM}},
        // -v: -140 to -100; the lowest physical value is the highest sample.
        {"BSCALE -1, converted",
         fits_image(16, {4, 2}, S16, blank_card("-32768", {fits_card("BSCALE", "-1")})), {}, 0,
         pnm("P5\n4 2\n40\n", {40, 40, 0, 40, 20, 30, 36, 10}), {SCANNING, WRITING_PGM}},
        {"the header's range: no scan, BLANK still maxval",
         fits_image(16, {4, 2}, S16,
                    blank_card("-32768", range_cards("100", "120"))),
         {}, 0, pnm("P5\n4 2\n20\n", {20, 0, 20, 20, 20, 10, 4, 20}), {WRITING_PGM}},
        // 8-bit BLANK at the top, 32-bit at the bottom (four samples at a
        // time, then one), in every lane.
        {"8-bit BLANK 255", fits_image(8, {3, 1}, {255, 9, 3}, blank_card("255")), {}, 0,
         pnm("P5\n3 1\n6\n", {6, 6, 0}), {SCANNING, WRITING_PGM}},
        {"32-bit BLANK -2147483648",
         fits_image(32, {5, 1}, {-2147483648.0, 1000, 1010, -2147483648.0, 1005},
                    blank_card("-2147483648")),
         {}, 0, pnm("P5\n5 1\n10\n", {10, 0, 10, 10, 5}), {SCANNING, WRITING_PGM}},
        {"32-bit BLANK in the last lane and the tail",
         fits_image(32, {5, 1}, {1000, 1010, 1005, 7, 7}, blank_card("7")), {}, 0,
         pnm("P5\n5 1\n10\n", {0, 10, 5, 10, 10}), {SCANNING, WRITING_PGM}},
        // Plane 1 (7, 50), plane 2 (60, 7), plane 3 (40, 70): 40 to 70.
        {"colour: all three planes, one range",
         fits_image(8, {2, 1, 3}, {7, 50, 60, 7, 40, 70}, blank_card("7")), {}, 0,
         pnm("P6\n2 1\n30\n", {30, 20, 0, 10, 30, 30}),
         {SCANNING, WRITING_PPM, "fitsconv: reading image plane 1 of 3",
          "fitsconv: reading image plane 2 of 3", "fitsconv: reading image plane 3 of 3"}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(Blank, WhatBlankDoesNotMark)
{
    const process_case cases[] = {
        // NaN marks a float image's undefined samples; BLANK is ignored.
        {"a float image", fits_image(-32, {3, 1}, {0, 1, 2}, blank_card("0")), {"-p"}, 0,
         "0.000000 2.000000\n", {SCANNING}},
        {"a double image", fits_image(-64, {3, 1}, {0, 1, 2}, blank_card("2")), {"-p"}, 0,
         "0.000000 2.000000\n", {SCANNING}},
        // No 8-bit sample is -1 (255 is not), no 16-bit one 40000
        // (-25536 is not).
        {"8-bit BLANK -1", fits_image(8, {2, 1}, {255, 10}, blank_card("-1")), {"-p"}, 0,
         "10.000000 255.000000\n", {SCANNING}},
        {"16-bit BLANK 40000", fits_image(16, {2, 1}, {-25536, 10}, blank_card("40000")), {"-p"},
         0, "-25536.000000 10.000000\n", {SCANNING}},
        {"a BLANK that is no integer", fits_image(16, {2, 1}, {1, 10}, blank_card("1.5")), {"-p"},
         0, "1.000000 10.000000\n", {SCANNING}},
        {"BLANK in the primary does not reach an extension",
         header_bytes({fits_card("SIMPLE", "T"), fits_card("BITPIX", "16"),
                       fits_card("NAXIS", "0"), fits_card("BLANK", "5")}) +
             extension_header("'IMAGE   '", 16, {2, 1}) + pad_block(encode_samples(16, {5, 9})),
         {"-p"}, 0, "5.000000 9.000000\n",
         {"fitsconv: primary HDU has no image, converting HDU 1", SCANNING}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(Blank, EveryUndefinedIsTheAllNanError)
{
    // The scan's starting ends stay, as for a float image of NaN only:
    // +-65535 for 16 bits, +-255 for 8, +-4294967295 for 32, through
    // BSCALE and BZERO.
    const process_case cases[] = {
        {"16-bit", fits_image(16, {2, 1}, {-1, -1}, blank_card("-1")), {"-p"}, 1, "",
         {SCANNING, "fitsconv: invalid intensity range 65535 to -65535, can't scale"}},
        {"16-bit with BZERO", fits_image(16, {2, 1}, {-1, -1}, blank_card("-1", {fits_card("BZERO", "32768")})),
         {}, 1, "", {SCANNING, "fitsconv: invalid intensity range 98303 to -32767, can't scale"}},
        {"8-bit, -percent", fits_image(8, {2, 1}, {0, 0}, blank_card("0")), {"-percent", "90"}, 1,
         "", {SCANNING, "fitsconv: invalid intensity range 255 to -255, can't scale"}},
        {"32-bit, -percent", fits_image(32, {2, 1}, {9, 9}, blank_card("9")), {"-percent", "90"},
         1, "", {SCANNING, "fitsconv: invalid intensity range 4.29497e+09 to -4.29497e+09, can't scale"}},
        {"the float reference: NaN only", fits_image(-32, {2, 1}, {NAN, NAN}), {"-p"}, 1, "",
         {SCANNING, "fitsconv: invalid intensity range 3.40282e+38 to -3.40282e+38, can't scale"}},
        // With the range given nothing is scanned: every pixel is maxval.
        {"the range given", fits_image(16, {2, 1}, {-1, -1}, blank_card("-1")),
         {"-min", "0", "-max", "10"}, 0, pnm("P5\n2 1\n10\n", {10, 10}), {WRITING_PGM}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(Blank, PercentLeavesUndefinedSamplesOut)
{
    // 16-bit (one pass): defined 10 20 30 40 50 60 70, N = 7; -percent 50
    // gives q = 0.25, k_lo = floor(1.5) = 1, k_hi = 5: 20 and 60.  Counted,
    // the three zeros would give k_lo = 2 of ten: 0.
    const std::vector<double> s16 = {0, 10, 20, 0, 30, 40, 50, 0, 60, 70};
    // 32-bit (two passes, every key sharing its top 16 bits with BLANK's):
    // defined 1 2 3 4 6 7 8; ranks 1 and 5 are 2 and 7 (with the three 5s
    // counted in the second pass, rank 5 would be 5).
    const std::vector<double> s32 = {5, 1, 2, 5, 3, 4, 6, 5, 7, 8};
    const process_case cases[] = {
        {"16-bit, one pass", fits_image(16, {5, 2}, s16, blank_card("0")), {"-p", "-pe", "50"}, 0,
         "20.000000 60.000000\n", {SCANNING}},
        {"16-bit with BZERO", fits_image(16, {5, 2}, s16, blank_card("0", {fits_card("BZERO", "-5")})),
         {"-p", "-pe", "50"}, 0, "15.000000 55.000000\n", {SCANNING}},
        {"16-bit, -percent 100 is the scan", fits_image(16, {5, 2}, s16, blank_card("0")),
         {"-p", "-pe", "100"}, 0, "10.000000 70.000000\n", {SCANNING}},
        {"32-bit, two passes", fits_image(32, {5, 2}, s32, blank_card("5")), {"-p", "-pe", "50"},
         0, "2.000000 7.000000\n", {SCANNING}},
        // Range 2..7 onto maxval 255, scale 51: 1 and 2 give 0, 3 gives
        // 51, 4 gives 102, 6 gives 204, 7 and 8 the top.
        {"32-bit, converted: BLANK is maxval", fits_image(32, {5, 2}, s32, blank_card("5")),
         {"-pe", "50"}, 0, pnm("P5\n5 2\n255\n", {255, 0, 0, 255, 51, 102, 204, 255, 255, 255}),
         {SCANNING, WRITING_PGM}},
        // Colour: defined 40 50 60 70; -percent 10 gives q = 0.45, ranks 1
        // and 2 (with the two 7s counted, ranks 2 and 3 of six: 40, 50).
        {"8-bit colour", fits_image(8, {2, 1, 3}, {7, 50, 60, 7, 40, 70}, blank_card("7")),
         {"-p", "-pe", "10"}, 0, "50.000000 60.000000\n", {SCANNING}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(Blank, TablePathAndStandardInput)
{
    // Enough samples that 8- and 16-bit samples are mapped through a table
    // of every value; BLANK is one entry of it.  The pixels are worked out
    // here from the sample values.
    struct table_case {
        const char *name;
        int bitpix;
        int cols, rows;
        int blank;
        double bzero;
    } cases[] = {
        {"8-bit, BLANK 0", 8, 64, 32, 0, 0},
        {"16-bit, BLANK -32768 and BZERO 32768", 16, 512, 512, -32768, 32768},
    };
    for (const table_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Samples 20 + (i % 200) (physical values bzero more), those with
        // i % 5 == 1 undefined (20 and 219 stay defined): the range is
        // 20 + bzero to 219 + bzero, width 199.
        std::vector<double> v;
        std::string want = "P5\n" + std::to_string(c.cols) + " " + std::to_string(c.rows) +
                           "\n199\n";
        for (int i = 0; i < c.cols * c.rows; i++) {
            const bool undefined = i % 5 == 1;
            v.push_back(undefined ? c.blank : 20 + i % 200);
            want.push_back((char)(undefined ? 199 : i % 200));
        }
        std::vector<std::string> cards = blank_card(std::to_string(c.blank).c_str());
        if (c.bzero != 0)
            cards.push_back(fits_card("BZERO", std::to_string((int)c.bzero)));
        const std::string file = fits_image(c.bitpix, {c.cols, c.rows}, v, cards);
        run_result r = run_fitsconv({write_temp_file("table.fits", file)});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == want) << "the image differs";
        EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{SCANNING, WRITING_PGM}));

        // Standard input is never scanned: the range given, the same image.
        const std::string lo = std::to_string(20 + (int)c.bzero);
        const std::string hi = std::to_string(219 + (int)c.bzero);
        r = run_fitsconv({"-min", lo, "-max", hi}, file);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == want) << "the image from standard input differs";
    }
}

TEST(Blank, UndefinedUnderAStretchAndLeftOutOfZscale)
{
    // 0, 100, undefined, 400 on the range 0..400 in the header.  Under
    // sqrt, x = v / 400 gives 0, 0.5 and 1: 0, trunc(sqrt(0.25) x 255) =
    // 127 and 255, and the undefined sample maxval.  zscale of the three
    // defined values (fewer than its five) is their minimum and maximum;
    // -99 would be the minimum if BLANK were not read.
    const std::string file = fits_image(16, {4, 1}, {0, 100, -99, 400},
                                        range_cards("0", "400", {fits_card("BLANK", "-99")}));
    const process_case cases[] = {
        {"sqrt", file, {"-stretch", "sqrt"}, 0,
         std::string("P5\n4 1\n255\n") + std::string("\x00\x7f\xff\xff", 4), {WRITING_PGM}},
        {"zscale", file, {"-zscale", "-printmax"}, 0, "0.000000 400.000000\n", {SCANNING}},
    };
    check_process_cases(cases);
}
