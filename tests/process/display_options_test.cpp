// The display controls -flip, -depth and -percent, run as a process.  The
// expected ranks are worked out by hand here from sorted lists: with N
// counted samples, q = (100 - P) / 200, k_lo = floor(q * (N - 1)) and
// k_hi = N - 1 - k_lo.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// Samples of a raw 16-bit image, most significant byte first.
static std::string be16(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) {
        s.push_back((char)(v >> 8));
        s.push_back((char)(v & 0xFF));
    }
    return s;
}

TEST(Flip, FirstRowOfTheDataGoesToTheBottom)
{
    const std::string gray = fits_image(8, {3, 2}, {1, 2, 3, 4, 5, 6}, range_cards("0", "255"));
    const std::vector<std::string> color_err = {
        "fitsconv: writing PPM file", "fitsconv: reading image plane 1 of 3",
        "fitsconv: reading image plane 2 of 3", "fitsconv: reading image plane 3 of 3"};
    const process_case cases[] = {
        {"gray raw", gray, {"-flip"}, 0, "P5\n3 2\n255\n" + raw_bytes({4, 5, 6, 1, 2, 3}),
         {WRITING_PGM}},
        {"gray plain, shortest abbreviation", gray, {"-f", "-noraw"}, 0,
         "P2\n3 2\n255\n4 5 6\n1 2 3\n", {WRITING_PGM}},
        {"three rows, scanned range", fits_image(8, {2, 3}, {0, 1, 2, 3, 4, 5}), {"-flip"}, 0,
         "P5\n2 3\n5\n" + raw_bytes({4, 5, 2, 3, 0, 1}), {SCANNING, WRITING_PGM}},
        {"colour raw", color_cube_fits(), {"-flip"}, 0,
         "P6\n3 2\n255\n" +
             raw_bytes({13, 23, 33, 14, 24, 34, 15, 25, 35, 10, 20, 30, 11, 21, 31, 12, 22, 32}),
         color_err},
        {"colour plain", color_cube_fits(), {"--flip", "-noraw"}, 0,
         "P3\n3 2\n255\n13 23 33 14 24 34 15 25 35\n10 20 30 11 21 31 12 22 32\n", color_err},
        {"one plane of the cube", color_cube_fits(), {"-flip", "-image", "2"}, 0,
         "P5\n3 2\n255\n" + raw_bytes({23, 24, 25, 20, 21, 22}),
         {WRITING_PGM, "fitsconv: skipping image plane 1 of 3",
          "fitsconv: reading image plane 2 of 3"}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(Depth, FixesMaxvalAndScalesTheSettledRange)
{
    // Scanned 0..1: -depth 8 gives maxval 255 and scale 255, so 0.25 is
    // 63.75 -> 63 and 0.5 is 127.5 -> 127; -depth 16 gives scale 65535,
    // 0.25 -> 16383.75 -> 16383 and 0.5 -> 32767.5 -> 32767.
    const std::string unit = fits_image(-32, {4, 1}, {0, 0.25, 0.5, 1});
    // A constant image: datamax equals datamin, scale 1.0, every sample 0.
    const std::string constant = fits_image(16, {3, 1}, {42, 42, 42});
    // A range of width 0 keeps scale 1.0 for the samples around it too: 5
    // maps to 0, 10 to 5, 300 to 295, which clamps to 255.
    const std::string around = fits_image(16, {3, 1}, {5, 10, 300});
    const process_case cases[] = {
        {"float 0..1, depth 8", unit, {"-depth", "8"}, 0,
         "P5\n4 1\n255\n" + raw_bytes({0, 63, 127, 255}), {SCANNING, WRITING_PGM}},
        {"float 0..1, depth 16", unit, {"-d", "16"}, 0,
         "P5\n4 1\n65535\n" + be16({0, 16383, 32767, 65535}), {SCANNING, WRITING_PGM}},
        {"float 0..1, depth 16, plain", unit, {"-d", "16", "-n"}, 0,
         "P2\n4 1\n65535\n0 16383 32767 65535\n", {SCANNING, WRITING_PGM}},
        {"constant, depth 8", constant, {"-depth", "8"}, 0,
         "P5\n3 1\n255\n" + raw_bytes({0, 0, 0}), {SCANNING, WRITING_PGM}},
        {"constant, depth 16", constant, {"-depth", "16"}, 0,
         "P5\n3 1\n65535\n" + be16({0, 0, 0}), {SCANNING, WRITING_PGM}},
        {"width 0 amid other samples, depth 8", around, {"-depth", "8", "-min", "5", "-max", "5"},
         0, "P5\n3 1\n255\n" + raw_bytes({0, 5, 255}), {WRITING_PGM}},
        // A width of 1020 alone would give maxval 1020; scale 0.25 puts 510
        // at 127.5 -> 127.
        {"depth 8 narrows a wide range", fits_image(16, {3, 1}, {0, 510, 1020}),
         {"-depth", "8", "-min", "0", "-max", "1020"}, 0,
         "P5\n3 1\n255\n" + raw_bytes({0, 127, 255}), {WRITING_PGM}},
        {"-printmax shows the range as before", unit, {"-depth", "16", "-p"}, 0,
         "0.000000 1.000000\n", {SCANNING}},
        {"a reversed range is still refused", unit, {"-depth", "8", "-min", "2", "-max", "1"},
         1, "", {"fitsconv: invalid intensity range 2 to 1, can't scale"}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);
}

// 16-bit, N = 11.  Sorted: -32768 -5 0 7 7 7 7 12 100 300 32767.
static const std::vector<double> I16 = {-5, 300, 7, 7, 7, 12, -32768, 32767, 100, 7, 0};
// Float with two NaN (left out), N = 10.  Sorted:
// -inf -inf -2.25 0 0 0.5 1.5 3 8 inf (one of the zeros is -0.0).
static const std::vector<double> FLOATS = {NAN, 1.5,  -INFINITY, -2.25, INFINITY, -0.0,
                                           NAN, 8,    0.0,       3,     -INFINITY, 0.5};
// Ranks 2 and 8 of eleven values m = 0..10 that share the upper key bits,
// so only the later passes tell them apart: m = 2 and m = 8.
static const std::vector<int> SHUFFLED = {5, 3, 9, 0, 1, 10, 2, 8, 4, 7, 6};

static std::vector<double> spaced(double base, double step)
{
    std::vector<double> v;
    for (int m : SHUFFLED)
        v.push_back(base + step * m);
    return v;
}

// Two tight clusters far apart, so the two ranks refine different bins,
// and an outlier below and above both, whose keys lie in neither bin but
// end in the same low bits as the clusters' first values:
// five values base_a + step_a * (0..4), six values base_b + step_b * (0..5).
// N 13; P 50: q 0.25 * 12 = 3: ranks 3 and 9, which are base_a + 2 step_a
// and base_b + 3 step_b.
static std::vector<double> clusters(double base_a, double step_a, double base_b, double step_b,
                                    double below, double above)
{
    return {base_b + 5 * step_b, base_a + 3 * step_a, above, base_b, base_a + 1 * step_a,
            base_b + 2 * step_b, base_a + 4 * step_a, base_b + 4 * step_b, below, base_a,
            base_b + 3 * step_b, base_a + 2 * step_a, base_b + 1 * step_b};
}

TEST(Percent, RanksWorkedOutByHand)
{
    const process_case cases[] = {
        // P 50: q 0.25, 0.25 * 10 = 2.5: k_lo 2, k_hi 8.
        {"16-bit, P 50", fits_image(16, {11, 1}, I16), {"-p", "-percent", "50"}, 0,
         "0.000000 100.000000\n", {SCANNING}},
        // P 70: q 0.15, 1.5: k_lo 1, k_hi 9.
        {"16-bit, P 70, shortest abbreviation", fits_image(16, {11, 1}, I16), {"-p", "-pe", "70"},
         0, "-5.000000 300.000000\n", {SCANNING}},
        // P 90: q 0.05, 0.5: k_lo 0, k_hi 10, the extremes.
        {"16-bit, P 90", fits_image(16, {11, 1}, I16), {"-p", "-percent", "90"}, 0,
         "-32768.000000 32767.000000\n", {SCANNING}},
        // P 1: q 0.495, 4.95: k_lo 4, k_hi 6.
        {"16-bit, P 1", fits_image(16, {11, 1}, I16), {"-p", "-percent", "1"}, 0,
         "7.000000 7.000000\n", {SCANNING}},
        // BSCALE -1, physical sorted: -32767 -300 -100 -12 -7 -7 -7 -7 0 5 32768.
        {"BSCALE -1, P 50", fits_image(16, {11, 1}, I16, {fits_card("BSCALE", "-1")}),
         {"-p", "-percent", "50"}, 0, "-100.000000 0.000000\n", {SCANNING}},
        {"BSCALE -1, P 70", fits_image(16, {11, 1}, I16, {fits_card("BSCALE", "-1")}),
         {"-p", "-percent", "70"}, 0, "-300.000000 5.000000\n", {SCANNING}},
        // BSCALE 2, BZERO 10, physical sorted: -65526 0 10 24 24 24 24 34 210
        // 610 65544; P 70: ranks 1 and 9.
        {"BSCALE 2 BZERO 10, P 70",
         fits_image(16, {11, 1}, I16, {fits_card("BSCALE", "2"), fits_card("BZERO", "10")}),
         {"-p", "-percent", "70"}, 0, "0.000000 610.000000\n", {SCANNING}},
        // BSCALE 0: every physical value is BZERO.
        {"BSCALE 0", fits_image(16, {11, 1}, I16, {fits_card("BSCALE", "0"), fits_card("BZERO", "5")}),
         {"-p", "-percent", "50"}, 0, "5.000000 5.000000\n", {SCANNING}},
        // 8-bit, N 8, sorted 0 3 3 17 90 200 250 255; q 0.25 * 7 = 1.75: ranks 1, 6.
        {"8-bit, P 50", fits_image(8, {4, 2}, {200, 3, 3, 250, 17, 0, 255, 90}),
         {"-p", "-percent", "50"}, 0, "3.000000 250.000000\n", {SCANNING}},
        // FLOATS, N 10: P 80: q 0.1 * 9 = 0.9: ranks 0, 9.
        {"float, P 80: the infinities", fits_image(-32, {12, 1}, FLOATS), {"-p", "-percent", "80"}, 0,
         "-inf inf\n", {SCANNING}},
        // P 70: q 0.15 * 9 = 1.35: ranks 1, 8.
        {"float, P 70: the second -inf", fits_image(-32, {12, 1}, FLOATS), {"-p", "-percent", "70"},
         0, "-inf 8.000000\n", {SCANNING}},
        // P 50: q 0.25 * 9 = 2.25: ranks 2, 7.
        {"float, P 50", fits_image(-32, {12, 1}, FLOATS), {"-p", "-percent", "50"}, 0,
         "-2.250000 3.000000\n", {SCANNING}},
        // P 20: q 0.4 * 9 = 3.6: ranks 3, 6; P 10: q 0.45 * 9 = 4.05: ranks 4, 5.
        {"float, P 20: a zero", fits_image(-32, {12, 1}, FLOATS), {"-p", "-percent", "20"}, 0,
         "0.000000 1.500000\n", {SCANNING}},
        {"float, P 10: the other zero", fits_image(-32, {12, 1}, FLOATS), {"-p", "-percent", "10"},
         0, "0.000000 0.500000\n", {SCANNING}},
        {"double, P 50", fits_image(-64, {12, 1}, FLOATS), {"-p", "-percent", "50"}, 0,
         "-2.250000 3.000000\n", {SCANNING}},
        {"double, P 10", fits_image(-64, {12, 1}, FLOATS), {"-p", "-percent", "10"}, 0,
         "0.000000 0.500000\n", {SCANNING}},
        // Values that differ only in the low bits of their keys.
        {"32-bit, one bin", fits_image(32, {11, 1}, spaced(65536, 1)), {"-p", "-percent", "50"}, 0,
         "65538.000000 65544.000000\n", {SCANNING}},
        // 2^30 + 128 m: floats one step apart.
        {"float, one bin", fits_image(-32, {11, 1}, spaced(1073741824, 128)),
         {"-p", "-percent", "50"}, 0, "1073742080.000000 1073742848.000000\n", {SCANNING}},
        // 2^60 + 256 m: doubles one step apart.
        {"double, one bin", fits_image(-64, {11, 1}, spaced(1152921504606846976.0, 256)),
         {"-p", "-percent", "50"}, 0,
         "1152921504606847488.000000 1152921504606849024.000000\n", {SCANNING}},
        // Clusters: -131072 + (0..4) and 65536 + 3 (0..5), outliers -2^30 and 2^30.
        {"32-bit, two bins",
         fits_image(32, {13, 1}, clusters(-131072, 1, 65536, 3, -1073741824, 1073741824)),
         {"-p", "-percent", "50"}, 0, "-131070.000000 65545.000000\n", {SCANNING}},
        // Clusters: 2^30 + 128 (0..4) and 2^31 + 256 (0..5), outliers 1 and 2^40.
        {"float, two bins",
         fits_image(-32, {13, 1}, clusters(1073741824, 128, 2147483648.0, 256, 1, 1099511627776.0)),
         {"-p", "-percent", "50"}, 0, "1073742080.000000 2147484416.000000\n", {SCANNING}},
        // Clusters: 2^60 + 256 (0..4) and 2^61 + 512 (0..5), outliers 1
        // and 2^100.
        {"double, two bins",
         fits_image(-64, {13, 1},
               clusters(1152921504606846976.0, 256, 2305843009213693952.0, 512, 1,
                        1267650600228229401496703205376.0)),
         {"-p", "-percent", "50"}, 0,
         "1152921504606847488.000000 2305843009213695488.000000\n", {SCANNING}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);
}

// Floating-point samples given by their bits, most significant byte first.
static std::string raw_image(int bitpix, const std::vector<uint64_t> &bits,
                             std::vector<std::string> extra = {})
{
    return image_header(bitpix, {(int)bits.size(), 1}, extra) +
           pad_block(encode_sample_bits(bitpix, bits));
}

// The keys are made from the bytes as read.  Each type's edge values: the
// integer extremes, and for the floats the infinities, the denormals next
// to the two zeros, and NaN of every sign and payload.  A NaN of the sign
// bit set and a small payload has a key just below -inf's, in its bin
// through every pass; one of no sign and a small payload, just above
// +inf's.  Eight samples are counted in the floating-point files, five
// NaN left out; sorted: -inf -inf -den -0 +0 +den +inf +inf.  N 8:
// P 70: q 0.15 * 7 = 1.05: ranks 1, 6; P 40: 2.1: ranks 2, 5; P 10: 3.15:
// ranks 3, 4.
TEST(Percent, EdgeSamplesOfEveryType)
{
    const uint64_t F32_NEG_INF = 0xFF800000, F32_POS_INF = 0x7F800000;
    const std::vector<uint64_t> f32 = {
        F32_NEG_INF, 0x7FFFFFFF, 0xFF800001, 0x80000001, F32_POS_INF, 0x00000000, 0xFF800002,
        0x7F800001,  0x80000000, 0xFFFFFFFF, 0x00000001, F32_NEG_INF, F32_POS_INF};
    const uint64_t F64_NEG_INF = 0xFFF0000000000000, F64_POS_INF = 0x7FF0000000000000;
    const std::vector<uint64_t> f64 = {
        F64_NEG_INF,        0x7FFFFFFFFFFFFFFF, 0xFFF0000000000001, 0x8000000000000001,
        F64_POS_INF,        0x0000000000000000, 0xFFF0000000000002, 0x7FF0000000000001,
        0x8000000000000000, 0xFFFFFFFFFFFFFFFF, 0x0000000000000001, F64_NEG_INF,
        F64_POS_INF};
    // The denormals scaled to be seen: 2^-149 * 1E45 is 1.401298...; a
    // double's 2^-1074 * 1E300 still prints as a signed zero.
    const std::vector<std::string> f32_scaled = {fits_card("BSCALE", "1E45")};
    const std::vector<std::string> f64_scaled = {fits_card("BSCALE", "1E300")};
    // The integers, N 7, sorted: lowest lowest -1 0 1 highest highest (8-bit:
    // 0 0 127 128 129 255 255).  P 50: q 0.25 * 6 = 1.5: ranks 1, 5; P 10:
    // 2.7: ranks 2, 4.
    const std::vector<double> i32 = {-2147483648.0, 2147483647, -1, -2147483648.0, 0, 1,
                                     2147483647};
    const std::vector<double> i16 = {-32768, 32767, -1, -32768, 0, 1, 32767};
    const std::vector<double> u8 = {0, 255, 127, 0, 128, 129, 255};
    const process_case cases[] = {
        {"float: the second of each infinity", raw_image(-32, f32, f32_scaled),
         {"-p", "-percent", "70"}, 0, "-inf inf\n", {SCANNING}},
        {"float: the denormals", raw_image(-32, f32, f32_scaled), {"-p", "-percent", "40"}, 0,
         "-1.401298 1.401298\n", {SCANNING}},
        {"float: the zeros", raw_image(-32, f32, f32_scaled), {"-p", "-percent", "10"}, 0,
         "0.000000 0.000000\n", {SCANNING}},
        {"double: the second of each infinity", raw_image(-64, f64, f64_scaled),
         {"-p", "-percent", "70"}, 0, "-inf inf\n", {SCANNING}},
        {"double: the denormals", raw_image(-64, f64, f64_scaled), {"-p", "-percent", "40"}, 0,
         "-0.000000 0.000000\n", {SCANNING}},
        {"double: the zeros", raw_image(-64, f64, f64_scaled), {"-p", "-percent", "10"}, 0,
         "0.000000 0.000000\n", {SCANNING}},
        {"32-bit: the second of each extreme", fits_image(32, {7, 1}, i32), {"-p", "-percent", "50"},
         0, "-2147483648.000000 2147483647.000000\n", {SCANNING}},
        {"32-bit: either side of zero", fits_image(32, {7, 1}, i32), {"-p", "-percent", "10"}, 0,
         "-1.000000 1.000000\n", {SCANNING}},
        {"16-bit: the second of each extreme", fits_image(16, {7, 1}, i16), {"-p", "-percent", "50"},
         0, "-32768.000000 32767.000000\n", {SCANNING}},
        {"16-bit: either side of zero", fits_image(16, {7, 1}, i16), {"-p", "-percent", "10"}, 0,
         "-1.000000 1.000000\n", {SCANNING}},
        {"8-bit: the second of each extreme", fits_image(8, {7, 1}, u8), {"-p", "-percent", "50"}, 0,
         "0.000000 255.000000\n", {SCANNING}},
        {"8-bit: either side of the middle", fits_image(8, {7, 1}, u8), {"-p", "-percent", "10"}, 0,
         "127.000000 129.000000\n", {SCANNING}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);
}

// 16-bit 2 x 2 x 3: all twelve sorted: 5 10 15 20 25 30 35 40 45 50 55 60.
static const std::vector<double> CUBE = {10, 40, 20, 30, 5, 60, 15, 25, 35, 50, 45, 55};

TEST(Percent, PlanesOptionsAndStandardInput)
{
    const std::vector<double> cube_nan = {10, NAN, 20, 30, 5, 60, NAN, 25, 35, 50, 45, NAN};
    const process_case cases[] = {
        // Colour counts all twelve: q 0.25 * 11 = 2.75: ranks 2, 9.
        {"colour counts every plane", fits_image(16, {2, 2, 3}, CUBE), {"-p", "-percent", "50"}, 0,
         "15.000000 50.000000\n", {SCANNING}},
        {"colour, float", fits_image(-32, {2, 2, 3}, CUBE), {"-p", "-percent", "50"}, 0,
         "15.000000 50.000000\n", {SCANNING}},
        // Plane 2 alone, sorted 5 15 25 60; P 20: q 0.4 * 3 = 1.2: ranks 1, 2.
        {"one plane counts", fits_image(-32, {2, 2, 3}, CUBE), {"-p", "-image", "2", "-pe", "20"}, 0,
         "15.000000 25.000000\n", {SCANNING}},
        // Three NaN left out, N 9, sorted 5 10 20 25 30 35 45 50 60;
        // P 50: q 0.25 * 8 = 2: ranks 2, 6.
        {"NaN in the planes", fits_image(-64, {2, 2, 3}, cube_nan), {"-p", "-percent", "50"}, 0,
         "20.000000 45.000000\n", {SCANNING}},
        {"-min replaces the low rank", fits_image(16, {11, 1}, I16),
         {"-p", "-percent", "50", "-min", "-1000"}, 0, "-1000.000000 100.000000\n", {SCANNING}},
        {"-max replaces the high rank", fits_image(16, {11, 1}, I16),
         {"-p", "-max", "50", "-percent", "50"}, 0, "0.000000 50.000000\n", {SCANNING}},
        {"-percent scans even with the range in the header",
         fits_image(16, {11, 1}, I16, range_cards("-9", "9")), {"-p", "-percent", "50"}, 0,
         "0.000000 100.000000\n", {SCANNING}},
        {"an all-NaN float image", fits_image(-32, {2, 1}, {NAN, NAN}), {"-p", "-percent", "50"}, 1,
         "", {SCANNING, "fitsconv: invalid intensity range 3.40282e+38 to -3.40282e+38, can't scale"}},
        {"an all-NaN double image", fits_image(-64, {2, 1}, {NAN, NAN}), {"-percent", "99.5"}, 1, "",
         {SCANNING,
          "fitsconv: invalid intensity range 1.79769e+308 to -1.79769e+308, can't scale"}},
        {"cut short in a plane that does not count",
         image_header(16, {2, 2, 3}) + encode_samples(16, std::vector<double>(10, 1)),
         {"-p", "-image", "1", "-percent", "50"}, 1, "", {SCANNING, READ_ERROR}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);

    // Standard input is scanned from the bytes it holds, as the file is.
    const std::string i16 = fits_image(16, {11, 1}, I16);
    run_result bare = run_fitsconv({"-p", "-percent", "50"}, i16);
    run_result named = run_fitsconv({"-p", "-percent", "50", write_temp_file("i16.fits", i16)});
    EXPECT_EQ(bare.status, 0);
    EXPECT_EQ(lines_of(bare.err), std::vector<std::string>{SCANNING});
    EXPECT_EQ(bare.out, named.out);
    // The header's range does not count: ranks 0 and 1 of 1 and 200 (q =
    // 0.25), onto 8 bits.
    run_result header = run_fitsconv({"-percent", "50", "-"},
                                     fits_image(8, {2, 1}, {1, 200}, range_cards("0", "255")));
    EXPECT_EQ(header.status, 0);
    EXPECT_EQ(header.out, "P5\n2 1\n255\n" + raw_bytes({0, 255}));
    EXPECT_EQ(lines_of(header.err), (std::vector<std::string>{SCANNING, WRITING_PGM}));
}

TEST(Percent, ConvertsWithTheRankRange)
{
    const process_case cases[] = {
        // Sorted 0 3 3 17 90 200 250 255, P 50: 3..250 onto maxval 255,
        // scale 255 / 247: 200 gives 197 * 255 / 247 = 203.4, 17 gives 14.5,
        // 90 gives 89.8; 250 and 255 reach the top.
        {"8-bit clamps both tails", fits_image(8, {4, 2}, {200, 3, 3, 250, 17, 0, 255, 90}),
         {"-percent", "50"}, 0, "P5\n4 2\n255\n" + raw_bytes({203, 0, 0, 255, 14, 0, 255, 89}),
         {SCANNING, WRITING_PGM}},
        // 2^30 + 128 m, P 50: m 2..8, a width of 768 after two passes and a
        // reopen, onto maxval 255: scale 85 / 256, so m becomes
        // 42.5 (m - 2), clamped to 0..255.
        {"float after two passes", fits_image(-32, {11, 1}, spaced(1073741824, 128)),
         {"-percent", "50"}, 0,
         "P5\n11 1\n255\n" + raw_bytes({127, 42, 255, 0, 0, 255, 0, 255, 85, 212, 170}),
         {SCANNING, WRITING_PGM}},
        // Doubles 256 m, after four passes, rows flipped, depth 8.  Sorted m:
        // 0 2 3 4 5 6 8 9; q 0.25 * 7 = 1.75: ranks 1, 6, m 2..8, 512..2048.
        // Scale 255 / 1536 makes m 42.5 (m - 2): m 3 gives 42, m 4 85,
        // m 5 127, m 6 170.
        {"double after four passes, flipped, depth 8",
         fits_image(-64, {4, 2}, {2.0 * 256, 3.0 * 256, 8.0 * 256, 9.0 * 256,
                             0, 4.0 * 256, 6.0 * 256, 5.0 * 256}),
         {"-percent", "50", "-flip", "-depth", "8"}, 0,
         "P5\n4 2\n255\n" + raw_bytes({0, 85, 170, 127, 0, 42, 255, 255}), {SCANNING, WRITING_PGM}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(Percent, HundredIsThePlainScan)
{
    const std::string files[] = {
        fits_image(16, {11, 1}, I16),
        fits_image(16, {11, 1}, I16, {fits_card("BSCALE", "-1")}),
        fits_image(-32, {12, 1}, FLOATS),
        fits_image(-64, {13, 1}, clusters(-1152921504606846976.0 - 1024, 256,
                                     2305843009213693952.0, 512, -1e300, 1e300)),
        fits_image(16, {2, 2, 3}, CUBE),
        fits_image(-32, {2, 1}, {NAN, NAN}),
    };
    for (const std::string &file : files) {
        const std::string path = write_temp_file("hundred.fits", file);
        for (const std::vector<std::string> &extra :
             {std::vector<std::string>{"-p"}, std::vector<std::string>{}}) {
            // The scan's range; -percent maps it onto 8 bits.
            std::vector<std::string> plain = extra, percent = extra;
            plain.insert(plain.end(), {"-scanmax", "-depth", "8", path});
            percent.insert(percent.end(), {"-percent", "100", path});
            run_result want = run_fitsconv(plain);
            run_result got = run_fitsconv(percent);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.out, want.out);
            EXPECT_EQ(got.err, want.err);
        }
    }
}

TEST(DisplayOptions, ValuesAbbreviationsAndUsageErrors)
{
    const std::string file = fits_image(8, {2, 1}, {10, 20}, range_cards("0", "255"));
    const process_case cases[] = {
        {"-p is still -printmax", file, {"-p"}, 0, "0.000000 255.000000\n", {}},
        {"-pr is -printmax", file, {"-pr"}, 0, "0.000000 255.000000\n", {}},
        {"-per is -percent", file, {"-p", "-per", "100"}, 0, "10.000000 20.000000\n", {SCANNING}},
        {"-percent 100.0 is allowed", file, {"-p", "-pe", "100.0"}, 0,
         "10.000000 20.000000\n", {SCANNING}},
        // Range 0..255 and maxval 65535: scale 257.
        {"-depth 16 with trailing text", file, {"-d", "16x"}, 0,
         "P5\n2 1\n65535\n" + be16({2570, 5140}), {WRITING_PGM}},
        {"-percent 0", file, {"-percent", "0"}, 1, "", {USAGE}},
        {"-percent negative", file, {"-percent", "-5"}, 1, "", {USAGE}},
        {"-percent above 100", file, {"-percent", "100.001"}, 1, "", {USAGE}},
        {"-percent nan", file, {"-percent", "nan"}, 1, "", {USAGE}},
        {"-percent inf", file, {"-percent", "inf"}, 1, "", {USAGE}},
        {"-percent not a number", file, {"-percent", "abc"}, 1, "", {USAGE}},
        // Nothing may follow a number, and LO must lie below HI.
        {"-percent with a letter after it", file, {"-percent", "1x"}, 1, "", {USAGE}},
        {"-percent HI with a letter after it", file, {"-percent", "1,99.5x"}, 1, "", {USAGE}},
        {"-percent LO above HI", file, {"-percent", "99,1"}, 1, "", {USAGE}},
        {"-percent LO equal to HI", file, {"-percent", "5,5"}, 1, "", {USAGE}},
        {"-percent three numbers", file, {"-percent", "1,2,3"}, 1, "", {USAGE}},
        {"-percent HI missing", file, {"-percent", "1,"}, 1, "", {USAGE}},
        {"-percent LO missing", file, {"-percent", ",50"}, 1, "", {USAGE}},
        {"-percent LO negative", file, {"-percent", "-1,50"}, 1, "", {USAGE}},
        {"-percent HI above 100", file, {"-percent", "1,100.5"}, 1, "", {USAGE}},
        {"-percent HI nan", file, {"-percent", "0,nan"}, 1, "", {USAGE}},
        {"-percent without a value", "", {"-percent"}, 1, "", {USAGE}, NO_INPUT},
        {"-depth 12", file, {"-depth", "12"}, 1, "", {USAGE}},
        {"-depth 0", file, {"-depth", "0"}, 1, "", {USAGE}},
        {"-depth -8", file, {"-depth", "-8"}, 1, "", {USAGE}},
        {"-depth 32", file, {"-depth", "32"}, 1, "", {USAGE}},
        {"-depth beyond 32 bits", file, {"-depth", "4294967304"}, 1, "", {USAGE}},
        {"-depth not a number", file, {"-depth", "abc"}, 1, "", {USAGE}},
    };
    check_process_cases(cases);
}

TEST(Invert, WritesTheNegativeOfEverySample)
{
    const std::vector<std::string> colour_messages = {
        WRITING_PPM, "fitsconv: reading image plane 1 of 3", "fitsconv: reading image plane 2 of 3",
        "fitsconv: reading image plane 3 of 3"};
    const process_case cases[] = {
        // Range 0..100, maxval 100: 0 30 100 150 map to 0 30 100 100.
        {"gray", fits_image(8, {4, 1}, {0, 30, 100, 150}), {"-invert", "-min", "0", "-max", "100"},
         0, "P5\n4 1\n100\n" + raw_bytes({100, 70, 0, 0}), {WRITING_PGM}},
        {"gray, -in and the plain form", fits_image(8, {4, 1}, {0, 30, 100, 150}),
         {"-in", "-noraw", "-min", "0", "-max", "100"}, 0, "P2\n4 1\n100\n100 70 0 0\n",
         {WRITING_PGM}},
        // Red 0 10, green 20 30, blue 40 50 on 0..50.
        {"colour", fits_image(8, {2, 1, 3}, {0, 10, 20, 30, 40, 50}),
         {"-invert", "-min", "0", "-max", "50"}, 0,
         "P6\n2 1\n50\n" + raw_bytes({50, 30, 10, 40, 20, 0}), colour_messages},
        // An undefined sample is maxval before it is turned round.
        {"BLANK", fits_image(16, {2, 1}, {-1, 7}, {fits_card("BLANK", "-1")}),
         {"-invert", "-min", "0", "-max", "10"}, 0, "P5\n2 1\n10\n" + raw_bytes({0, 3}),
         {WRITING_PGM}},
        // A range of no width has maxval 0, written as 1: every sample 0
        // turns into 1.
        {"maxval 0", fits_image(8, {2, 1}, {5, 9}), {"-invert", "-min", "5", "-max", "5"}, 0,
         "P5\n2 1\n1\n" + raw_bytes({1, 1}), {WRITING_PGM}},
        // After a stretch, on 16 bits: asinh puts 0 at 0 and the top at the
        // top, so the two ends swap.
        {"stretched, depth 16", fits_image(8, {2, 1}, {0, 200}),
         {"-invert", "-stretch", "asinh", "-depth", "16", "-min", "0", "-max", "200"}, 0,
         "P5\n2 1\n65535\n" + raw_bytes({0xFF, 0xFF, 0, 0}), {WRITING_PGM}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(Percent, LowAndHighPercentilesAreTheirOwnRanks)
{
    // Sorted 10 10 20 30 40 50 60 70 80 90, N - 1 = 9: LO gives rank
    // floor(LO / 100 * 9), HI gives 9 - floor((100 - HI) / 100 * 9).
    const std::string s16 = fits_image(16, {5, 2}, {50, 10, 10, 40, 20, 30, 90, 70, 60, 80});
    // Physical values -v: -90 ... -10 -10.
    const std::string reversed = fits_image(16, {5, 2}, {50, 10, 10, 40, 20, 30, 90, 70, 60, 80},
                                            {fits_card("BSCALE", "-1")});
    // NaN left out: 1 2 3 4 5, N - 1 = 4.
    const std::string floats = fits_image(-32, {7, 1}, {NAN, 3, 1, NAN, 2, 5, 4});
    const process_case cases[] = {
        // 0.09 and 0.045: ranks 0 and 9, the extremes.
        {"1,99.5", s16, {"-p", "-pe", "1,99.5"}, 0, "10.000000 90.000000\n", {SCANNING}},
        // 2.25 and 4.5: ranks 2 and 5.
        {"25,50", s16, {"-p", "-pe", "25,50"}, 0, "20.000000 50.000000\n", {SCANNING}},
        // 1.08 and 0.9: ranks 1 (a tie with rank 0) and 9.
        {"12,90 on a tie", s16, {"-p", "-pe", "12,90"}, 0, "10.000000 90.000000\n", {SCANNING}},
        // 4.5 and 3.6: ranks 4 and 6.
        {"50,60", s16, {"-p", "-pe", "50,60"}, 0, "40.000000 60.000000\n", {SCANNING}},
        {"0,100 is the scan", s16, {"-p", "-pe", "0,100"}, 0, "10.000000 90.000000\n",
         {SCANNING}},
        // Ranks 2 and 5 of the physical values.
        {"25,50 under a negative BSCALE", reversed, {"-p", "-pe", "25,50"}, 0,
         "-70.000000 -40.000000\n", {SCANNING}},
        // 1.2 and 0.8: ranks 1 and 4; 2 and 1.8: ranks 2 and 3.
        {"30,80 without NaN", floats, {"-p", "-pe", "30,80"}, 0, "2.000000 5.000000\n",
         {SCANNING}},
        {"50,55 without NaN", floats, {"-p", "-pe", "50,55"}, 0, "3.000000 4.000000\n",
         {SCANNING}},
    };
    check_process_cases(cases, sizeof cases / sizeof cases[0]);
}
