// The intensity range: header, options, the scan with its reopen, scaling
// and -printmax, run as a process.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"
#include "tiled_fixtures.h"

#include <cmath>
#include <gtest/gtest.h>
#include <utility>


// Runs the converter as a process on small FITS images built in memory and checks which intensity
// range it settles on and how samples map through it. The range may come from header cards, from
// options or from a scan of the data, and the scanning message on standard error is how a test
// tells whether that scan took place. Later tests turn to the maxval and scale derived from the
// range, then to standard input. Fixtures go in as named files or as piped bytes, and status,
// output and messages are compared with literals or with a reference run on equivalent input.
TEST(Range, HeaderOptionsAndScan)
{
    const std::string NAN_S = "nan";
    // A row gives name, file bytes, arguments, exit status, standard output and the lines of
    // standard error. The last field matters as much as the range: an empty list proves that no
    // scan ran, SCANNING that one did. Scanned ends are physical values, so stored 10 and 20 with
    // BSCALE 2.5 and BZERO -1 print as 24 and 49. With BSCALE -1, stored 2 to 5 become -5 to -2,
    // smaller end first.
    const process_case cases[] = {
        {"8-bit full range scanned", fits_image(8, {2, 2}, {0, 255, 17, 3}), {"-p"}, 0,
         "0.000000 255.000000\n", {SCANNING}},
        {"both header ends: no scan",
         fits_image(16, {2, 1}, {5, 6}, range_cards("-3", "9.5")),
         {"-p"}, 0, "-3.000000 9.500000\n", {}},
        {"DATAMIN only: the scan replaces it",
         fits_image(16, {3, 1}, {40, -7, 12}, {fits_card("DATAMIN", "-1000")}), {"-p"}, 0,
         "-7.000000 40.000000\n", {SCANNING}},
        {"-scanmax replaces both header ends",
         fits_image(16, {3, 1}, {40, -7, 12},
               range_cards("-1000", "1000")),
         {"-p", "-scanmax"}, 0, "-7.000000 40.000000\n", {SCANNING}},
        {"-scanmax with -min and -max still scans, options win",
         fits_image(16, {3, 1}, {40, -7, 12}), {"-p", "-scanmax", "-min", "10", "-max", "20"}, 0,
         "10.000000 20.000000\n", {SCANNING}},
        {"-min and -max: no scan", fits_image(16, {3, 1}, {40, -7, 12}),
         {"-printmax", "-min", "1", "-max", "2"}, 0, "1.000000 2.000000\n", {}},
        {"-max alone: the scan gives the bottom", fits_image(16, {3, 1}, {40, -7, 12}),
         {"-p", "-max", "100"}, 0, "-7.000000 100.000000\n", {SCANNING}},
        {"bscale -1 swaps the ends", fits_image(16, {4, 1}, {2, 5, 3, 4}, {fits_card("BSCALE", "-1")}),
         {"-p"}, 0, "-5.000000 -2.000000\n", {SCANNING}},
        {"bscale and bzero apply to the scan",
         fits_image(8, {2, 1}, {10, 20}, {fits_card("BSCALE", "2.5"), fits_card("BZERO", "-1")}),
         {"-p"}, 0, "24.000000 49.000000\n", {SCANNING}},
        {"NaN changes neither end", fits_image(-32, {3, 1}, {0.25, NAN, -0.5}), {"-p"}, 0,
         "-0.500000 0.250000\n", {SCANNING}},
        {"every plane is read, only the chosen one counts",
         fits_image(8, {2, 1, 3}, {1, 200, 50, 60, 3, 250}), {"-p", "-image", "2"}, 0,
         "50.000000 60.000000\n", {SCANNING}},
        {"colour counts all three planes", fits_image(8, {2, 1, 3}, {100, 101, 7, 150, 120, 130}),
         {"-p"}, 0, "7.000000 150.000000\n", {SCANNING}},
        {"reversed range from the options", fits_image(8, {1, 1}, {0}), {"-min", "5", "-max", "2"}, 1,
         "", {"fitsconv: invalid intensity range 5 to 2, can't scale"}},
        {"reversed range from the header, before -printmax",
         fits_image(8, {1, 1}, {0}, range_cards("9", "3")),
         {"-p"}, 1, "", {"fitsconv: invalid intensity range 9 to 3, can't scale"}},
        {"an all-NaN image counts nothing", fits_image(-32, {2, 1}, {NAN, NAN}), {"-p"}, 1, "",
         {SCANNING, "fitsconv: invalid intensity range 3.40282e+38 to -3.40282e+38, can't scale"}},
        // An infinite end from the data is used as it is (one from the
        // header counts as absent, below): the scale is 0, an infinite
        // sample maps to NaN and so to maxval, every other sample to 0.
        {"an infinite sample makes the scanned top infinite",
         fits_image(-32, {3, 1}, {1.0, INFINITY, -2.0}), {"-p"}, 0, "-2.000000 inf\n", {SCANNING}},
        {"an infinite sample converts to maxval, the rest to 0",
         fits_image(-32, {3, 1}, {1.0, INFINITY, -2.0}), {}, 0,
         std::string("P5\n3 1\n65535\n\0\0\xff\xff\0\0", 19), {SCANNING, WRITING_PGM}},
        {"cut short inside a plane the scan reads",
         image_header(16, {4, 4, 2}) + encode_samples(16, std::vector<double>(20, 1)),
         {"-p", "-image", "1"}, 1, "", {SCANNING, READ_ERROR}},
    };
    // The count is computed from the array, so a row can be added without changing a number here.
    check_process_cases(cases, sizeof cases / sizeof cases[0]);
}

// A DATAMIN or DATAMAX that is not a finite number, however the card
// spells it, is no range end: the data is scanned for the range as when
// the card is absent, and standard input, which cannot be scanned, gives
// what the header without the card gives.
TEST(Range, HeaderEndsThatAreNotFiniteCountAsAbsent)
{
    // The scan of these samples must give -7 to 40, the range expected below.
    const std::vector<double> samples = {40, -7, 12, 25};
    // Each end with the other one given, finite.
    const std::vector<std::pair<std::string, std::string>> ends = {{"DATAMIN", "DATAMAX"},
                                                                   {"DATAMAX", "DATAMIN"}};
    for (const auto &end : ends) {
        // The finite end lies strictly inside the scanned range: 30 is below 40 and -3 is above
        // -7. If the header's value survived the scan, the printed range would differ from -7 to
        // 40, for example by ending at 30.
        const std::string other = fits_card(end.second, end.first == "DATAMIN" ? "30" : "-3");
        const std::string without = fits_image(16, {2, 2}, samples, {other});
        const std::string without_both = fits_image(16, {2, 2}, samples);
        // The reference for a named file carries neither card, because a scan replaces a lone
        // finite end too. The reference for standard input keeps that finite card, so it differs
        // from the tested file only in the card under test.
        const run_result scanned = run_fitsconv({write_temp_file("without.fits", without_both)});
        const run_result piped = run_fitsconv({}, without);
        // The loop compares output and messages with these two runs, so the test stops here if
        // either failed; matching a failed run would prove nothing.
        ASSERT_EQ(scanned.status, 0);
        ASSERT_EQ(piped.status, 0);
        // The last two values are written as ordinary numbers but overflow a double, one with E
        // and one with the D exponent that FITS also allows. They must be treated like the
        // spelled-out NaN and infinities.
        for (const char *value : {"NaN", "inf", "-inf", "1E999", "-1D999"}) {
            SCOPED_TRACE(end.first + " = " + value);
            const std::string file = fits_image(16, {2, 2}, samples,
                                                {other, fits_card(end.first, value)});
            const std::string path = write_temp_file("not-finite.fits", file);
            // The range is checked by itself first, so that a wrong end shows up as numbers before
            // the image bytes are compared.
            run_result r = run_fitsconv({"-printmax", path});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "-7.000000 40.000000\n");
            EXPECT_EQ(lines_of(r.err), std::vector<std::string>{SCANNING});
            r = run_fitsconv({path});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, scanned.out);
            EXPECT_EQ(r.err, scanned.err);
            r = run_fitsconv({}, file);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, piped.out);
            EXPECT_EQ(r.err, piped.err);
        }
    }
}

// The maxval is the width of the range with its fraction dropped, capped at 65535 and written as
// at least 1. Up to 255 a sample takes one byte, above that two, high byte first. Expected strings
// carry an explicit length because they contain zero bytes: 9 bytes of header and 2 samples make
// 11.
TEST(Range, MaxvalFromTheWidth)
{
    // One list serves the whole table, since no fixture here has range cards and so the data must
    // be scanned before writing.
    const std::vector<std::string> err = {SCANNING, WRITING_PGM};
    const process_case cases[] = {
        {"float 0..1 gives maxval 1", fits_image(-32, {2, 1}, {0.0, 1.0}), {}, 0,
         std::string("P5\n2 1\n1\n\0\1", 11), err},
        // maxval 0 is written as 1: every sample is 0 then.
        {"width 0.5 gives maxval 0", fits_image(-64, {2, 1}, {0.25, 0.75}), {}, 0,
         std::string("P5\n2 1\n1\n\0\0", 11), err},
        {"constant image", fits_image(16, {2, 1}, {42, 42}), {}, 0,
         std::string("P5\n2 1\n1\n\0\0", 11), err},
        {"width 100000 caps at 65535", fits_image(32, {2, 1}, {-50000, 50000}), {}, 0,
         std::string("P5\n2 1\n65535\n\0\0\xff\xff", 17), err},
        // Scale 254 / 254.9: the top sample reaches 254 and stays there.
        {"width 254.9 truncates", fits_image(-64, {2, 1}, {0.1, 255.0}), {}, 0,
         std::string("P5\n2 1\n254\n\0\xfe", 13), err},
    };
    check_process_cases(cases);
}

TEST(Range, ConstantAndHalfWidthImagesAreAllZero)
{
    // maxval 0 and scale 1.0: every sample maps to 0.
    for (const std::string &file : {fits_image(16, {2, 1}, {42, 42}),
                                    fits_image(-64, {2, 1}, {0.25, 0.75})}) {
        run_result r = run_fitsconv({write_temp_file("zero.fits", file)});
        EXPECT_EQ(r.out, std::string("P5\n2 1\n1\n\0\0", 11));
    }
}

TEST(Range, WidthOf100000ScalesBy065535)
{
    // scale 0.65535: 50000 - (-50000) maps to 65535, 0 to 32767 (32767.5).
    run_result r = run_fitsconv(
        {write_temp_file("wide.fits", fits_image(32, {3, 1}, {-50000, 0, 50000}))});
    // The middle sample tells truncation from rounding: 32767.5 must come out as 7f ff, where
    // rounding up would give 80 00. The length is 13 header bytes plus three samples of two bytes.
    EXPECT_EQ(r.out, std::string("P5\n3 1\n65535\n\x00\x00\x7f\xff\xff\xff", 19));
}

// A pipe can't be rewound, yet the range scan and the image both need the samples. Printing the
// range and then writing the image from the same bytes checks both uses.
TEST(Range, StandardInputIsScannedFromWhatItHolds)
{
    // Samples 100 and 200, no range in the header: the scan finds 100..200,
    // a width of 100, so they map to 0 and 100.
    const std::string file = fits_image(16, {2, 1}, {100, 200});
    run_result r = run_fitsconv({"-printmax"}, file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(r.err), std::vector<std::string>{SCANNING});
    EXPECT_EQ(r.out, "100.000000 200.000000\n");
    // Here standard input is named explicitly by "-", while the run above gives no file at all.
    run_result img = run_fitsconv({"-"}, file);
    EXPECT_EQ(img.status, 0);
    EXPECT_EQ(lines_of(img.err), (std::vector<std::string>{SCANNING, WRITING_PGM}));
    EXPECT_EQ(img.out, "P5\n2 1\n100\n" + raw_bytes({0, 100}));
    // Cut short: the same error as a named file gives.
    run_result cut = run_fitsconv({"-zscale"}, file.substr(0, 2881));
    // The 2881 bytes kept are one 2880-byte header block and a single data byte, half of the first
    // 16-bit sample. The header is therefore whole and the scan is what meets the end, before any
    // output is written.
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, "");
    EXPECT_EQ(lines_of(cut.err),
              (std::vector<std::string>{SCANNING, "fitsconv: EOF / read error"}));
}

TEST(Range, StandardInputGivesWhatTheNamedFileGives)
{
    // The tile-compressed inputs are made by fpack_fixture below, so the tools are required before
    // any fixture is built.
    REQUIRE_FPACK_TOOLS();
    // A cube with NaN and a spread of values, so that every pass has work.
    std::vector<double> values;
    // Every eleventh sample is NaN, starting with the first, and the others lie between -20 and
    // 130 in steps of 1.5.
    for (int i = 0; i < 9 * 7 * 3; i++)
        values.push_back(i % 11 == 0 ? NAN : (i * 37 % 101) * 1.5 - 20);
    std::vector<double> integers;
    // Multiplying by 7919 modulo 3001 scatters the values: the 1200 samples are distinct, in no
    // sorted order, and stay within -500 to 2500, which fits 16 bits.
    for (int i = 0; i < 40 * 30; i++)
        integers.push_back((i * 7919) % 3001 - 500);
    const std::string inputs[][2] = {
        {"cube", fits_image(-32, {9, 7, 3}, values)},
        {"image", fits_image(16, {40, 30}, integers)},
    };
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"-p"}, {"-percent", "90"}, {"-percent", "1,99.5", "-flip"}, {"-zscale"},
        {"-zscale", "-stretch", "asinh", "-flip"}, {"-scanmax", "-image", "2"}};
    for (const auto &input : inputs) {
        const std::string plain = write_temp_file(input[0] + ".fits", input[1]);
        const std::string fz = fpack_fixture(input[0], input[1], "-r");
        // The gzip and bzip2 streams are compared with the uncompressed file, since they unpack to
        // the same bytes. The tile-compressed stream is compared with the same compressed file by
        // name, because compressing floating-point samples this way can alter them and the plain
        // file would be no fair reference.
        const struct {
            const char *how;
            std::string named;   // the file given by name
            std::string bytes;   // what standard input gets
        } ways[] = {
            {"plain", plain, input[1]},
            {"gzip", plain, gzip_member(input[1])},
            {"bzip2", plain, bzip2_stream(input[1])},
            {"tile-compressed", fz, file_bytes(fz)},
        };
        for (const auto &way : ways) {
            for (const auto &options : option_sets) {
                // The label names input, packing and options, as in "cube, gzip: -percent 90", so
                // a failure inside the three loops can be placed.
                std::string shown = input[0] + ", " + way.how + ":";
                for (const std::string &o : options)
                    shown += " " + o;
                SCOPED_TRACE(shown);
                // The path is appended to a copy, leaving the option set unchanged for the piped
                // run and for the next packing.
                std::vector<std::string> by_name = options;
                by_name.push_back(way.named);
                const run_result want = run_fitsconv(by_name);
                const run_result got = run_fitsconv(options, way.bytes);
                EXPECT_EQ(got.status, want.status);
                EXPECT_EQ(got.out, want.out);
                EXPECT_EQ(got.err, want.err);
                // The checks above only ask that the two runs agree, which two identical early
                // failures would also satisfy. Requiring some output from the named file rules
                // that out.
                EXPECT_FALSE(want.out.empty());
            }
        }
    }
}
