// The command line, the library's own options and the header checks, run
// as a process on fixtures built here.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"

#include <gtest/gtest.h>

// An 8-bit 3 x 2 image with its range in the header: converting it reads
// no sample for a scan.
static std::string ranged_image()
{
    // The samples span only 0 to 5 while the header claims 0 to 255, so a result shows which range
    // was used: an upper end of 255 comes from the cards, one of 5 from a scan.
    return image_header(8, {3, 2}, range_cards("0", "255")) +
           pad_block(encode_samples(8, {0, 1, 2, 3, 4, 5}));
}

// Most accepted cases add -printmax, so the output is the settled range itself and shows how each
// value was parsed. A refused command line must give status 1, no output and the usage line alone.
TEST(CommandLine, OptionsAbbreviationsAndUsageErrors)
{
    const std::string file = ranged_image();
    // Each row holds a name, the input bytes, the arguments, then the expected status, output and
    // message lines. FILE marks the input's place where the order matters, as when -max must come
    // last to lack its value. In the 1e308 row the samples 0 to 5 are so small against the range
    // that all six become 0, and maxval 65535 takes two bytes a sample, hence 12 zero bytes.
    const process_case cases[] = {
        {"printmax from the header", file, {"-printmax"}, 0, "0.000000 255.000000\n", {}},
        {"shortest abbreviations", file, {"-p", "-ma", "5", "-mi", "-5"}, 0,
         "-5.000000 5.000000\n", {}},
        {"two dashes", file, {"--printmax", "--max", "7"}, 0, "0.000000 7.000000\n", {}},
        {"trailing text after a number", file, {"-p", "-max", "12abc"}, 0,
         "0.000000 12.000000\n", {}},
        {"value that looks like an option", file, {"-p", "-min", "-5"}, 0,
         "-5.000000 255.000000\n", {}},
        {"D exponent on the command line", file, {"-p", "-max", "1.5D2"}, 0,
         "0.000000 150.000000\n", {}},
        {"-m is ambiguous", file, {"-m", "5"}, 1, "", {USAGE}},
        {"unknown option", file, {"-x"}, 1, "", {USAGE}},
        {"case matters", file, {"-PRINTMAX"}, 1, "", {USAGE}},
        {"missing value", file, {"FILE", "-max"}, 1, "", {USAGE}},
        {"missing value at the end", "", {"-max"}, 1, "", {USAGE}, NO_INPUT},
        {"non-numeric value", file, {"-max", "abc"}, 1, "", {USAGE}},
        // The range's ends must be finite: strtod reads all of these.
        {"-min nan", file, {"-min", "nan"}, 1, "", {USAGE}},
        {"-max nan", file, {"-max", "NAN"}, 1, "", {USAGE}},
        {"-min inf", file, {"-min", "inf"}, 1, "", {USAGE}},
        {"-max -inf", file, {"-max", "-inf"}, 1, "", {USAGE}},
        {"-max infinity", file, {"-max", "infinity"}, 1, "", {USAGE}},
        {"-min overflowing to infinity", file, {"-min", "-1e999"}, 1, "", {USAGE}},
        {"-max with a D exponent overflowing", file, {"-max", "1D999"}, 1, "", {USAGE}},
        {"-max 1e308 is finite", file, {"-max", "1e308"}, 0,
         std::string("P5\n3 2\n65535\n") + std::string(12, '\0'),
         {"fitsconv: writing PGM file"}},
        {"negative plane", file, {"-image", "-1"}, 1, "", {USAGE}},
        {"plane beyond 32 bits", file, {"-image", "99999999999"}, 1, "", {USAGE}},
        {"argument after the name", file, {"FILE", "-p"}, 1, "", {USAGE}},
        {"two names", file, {"FILE", "FILE"}, 1, "", {USAGE}},
        {"missing file", "", {"/nonexistent/x.fits"}, 1, "",
         {"fitsconv: can't open /nonexistent/x.fits: No such file or directory"}, NO_INPUT},
        {"directory", "", {"/"}, 1, "", {"fitsconv: can't open /: Is a directory"}, NO_INPUT},
    };
    check_process_cases(cases);
}

TEST(CommandLine, InputFromStandardInput)
{
    // No name, and "-", both read the header from standard input.
    for (std::vector<std::string> args : {std::vector<std::string>{"-p"},
                                          std::vector<std::string>{"-p", "-"}}) {
        // The image goes in as the second argument, the process's standard input, and no file name
        // is passed.
        run_result r = run_fitsconv(args, ranged_image());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "0.000000 255.000000\n");
        // Empty messages also show that the range came from the cards, since a scan would have
        // announced itself here.
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, LibraryOptions)
{
    // Only the loud and quiet runs further down use this file. Its range is in the header, so they
    // must pass -scanmax to get a scanning message that -quiet can silence.
    const std::string file = write_temp_file("ranged-lib.fits", ranged_image());
    run_result version = run_fitsconv({"-version"});
    EXPECT_EQ(version.status, 0);
    // FITSCONV_VERSION has to be a string literal, because it is joined to its neighbours at
    // compile time.
    EXPECT_EQ(version.out, "fitsconv " FITSCONV_VERSION "\n");

    run_result help = run_fitsconv({"--help"});
    EXPECT_EQ(help.status, 0);
    std::vector<std::string> lines = lines_of(help.out);
    // This has to be an ASSERT: with no lines, the test must stop before lines[0] reads past the
    // end of an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], USAGE);
    // The check goes one way: each name listed here must appear in the help, but an option that
    // the help shows and this list lacks does not fail the test.
    for (const char *option : {"-image", "-max", "-min", "-scanmax", "-noraw",
                               "-printmax", "-flip", "-depth", "-percent", "-hdu", "-quiet",
                               "-version", "-help"}) {
        bool found = false;
        // A result of 0 from find means the line starts with two spaces and the option. The space
        // after the name keeps a longer option with the same beginning from matching. Once found
        // is true, the remaining lines are not searched.
        for (const std::string &l : lines)
            found = found || l.find(std::string("  ") + option + " ") == 0;
        EXPECT_TRUE(found) << option;
    }

    // -quiet silences messages but not the image, and not errors.
    run_result loud = run_fitsconv({"-scanmax", file});
    run_result quiet = run_fitsconv({"-quiet", "-scanmax", file});
    // The parentheses round the vector are needed: the preprocessor would otherwise split the
    // macro's arguments at the commas inside the braces.
    EXPECT_EQ(lines_of(loud.err),
              (std::vector<std::string>{"fitsconv: Scanning file for scaling parameters",
                                        "fitsconv: writing PGM file"}));
    EXPECT_EQ(quiet.err, "");
    // Scanned, the samples 0..5 span 0..5: maxval 5, scale 1.
    EXPECT_EQ(loud.out, std::string("P5\n3 2\n5\n\0\1\2\3\4\5", 15));
    EXPECT_EQ(quiet.out, loud.out);
    EXPECT_EQ(quiet.status, 0);
    // The name comes after --quiet and cannot be opened, so the one line expected below is an
    // error that -quiet must let through.
    run_result quiet_error = run_fitsconv({"--quiet", "/nonexistent"});
    EXPECT_EQ(quiet_error.status, 1);
    EXPECT_EQ(quiet_error.err, "fitsconv: can't open /nonexistent: No such file or directory\n");

    // Abbreviations of the library's options are not taken.
    EXPECT_EQ(run_fitsconv({"-vers"}).err, USAGE + "\n");
}

// The cases follow a header through its checks: SIMPLE, BITPIX, the number of axes, the image
// size, then the choice of plane. A warning about the axes lets the run go on, so it can stand
// before an error or a finished conversion in the expected messages.
TEST(HeaderChecks, ErrorsWarningsAndPlaneChoice)
{
    // The header and one block of zero samples.
    auto ranged = [](int bitpix, std::vector<int> axes, std::vector<std::string> extra = {}) {
        // With the range 0 to 1 in the cards no case needs a scan, so no scanning message appears
        // among the expected lines.
        extra = range_cards("0", "1", extra);
        // 2880 bytes is one FITS block. The largest image converted here, 2 x 1 x 1 x 5 of 8 bits,
        // needs 10 of them, so no case fails for want of data.
        return image_header(bitpix, axes, extra) + std::string(2880, '\0');
    };
    // Takes the cards as they are given and adds no range, so a case can leave out SIMPLE or
    // BITPIX, which a header built from axes would not allow.
    auto headed = [](const std::vector<std::string> &cards) {
        return header_bytes(cards) + std::string(2880, '\0');
    };
    // Expected whenever several planes are left without a choice: 2 or 4 planes with no -image,
    // and -image 0, which counts as none.
    const std::string NEED_PLANE = "fitsconv: need to specify a plane using the -imagenum flag";
    // Expected images with zero samples are built with an explicit length, since a plain C string
    // would end at the first zero byte: "P5\n2 1\n1\n" is 9 bytes and two samples make 11. The
    // "naxis3 missing" case puts a second NAXIS card, 3, into a header made for two axes, so a
    // third axis is declared but has no size.
    const process_case cases[] = {
        {"SIMPLE F, even with -printmax",
         headed({fits_card("SIMPLE", "F"), fits_card("BITPIX", "8"), fits_card("NAXIS", "2"),
                 fits_card("NAXIS1", "1"), fits_card("NAXIS2", "1")}),
         {"-printmax"}, 1, "", {"fitsconv: FITS file is not in simple format, can't read"}},
        {"no SIMPLE card", headed({fits_card("BITPIX", "8")}), {}, 1, "",
         {"fitsconv: FITS file is not in simple format, can't read"}},
        {"bitpix 12", ranged(12, {1, 1}), {}, 1, "",
         {"fitsconv: unusual bits per pixel (12), can't read"}},
        {"bitpix -16", ranged(-16, {1, 1}), {}, 1, "",
         {"fitsconv: unusual bits per pixel (-16), can't read"}},
        {"bitpix missing", headed({fits_card("SIMPLE", "T")}), {}, 1, "",
         {"fitsconv: unusual bits per pixel (0), can't read"}},
        {"four axes warn and convert as three", ranged(8, {1, 1, 1, 5}), {"-p"}, 0,
         "0.000000 1.000000\n", {"fitsconv: Warning: FITS file has 4 axes"}},
        // Range 0..1 gives maxval 1, and the zero sample maps to 0.
        {"four axes convert the first plane", ranged(8, {2, 1, 1, 5}), {}, 0,
         std::string("P5\n2 1\n1\n\0\0", 11),
         {"fitsconv: Warning: FITS file has 4 axes", WRITING_PGM}},
        {"one axis warns, then has no rows", ranged(8, {4}), {}, 1, "",
         {"fitsconv: Warning: FITS file has 1 axes",
          "fitsconv: invalid image size 4 x 0, can't read"}},
        {"-image 3 on two axes is fine", ranged(8, {1, 1}), {"-p", "-image", "3"}, 0,
         "0.000000 1.000000\n", {}},
        {"naxis3 1 picks plane 1", ranged(8, {1, 1, 1}), {"-p"}, 0, "0.000000 1.000000\n", {}},
        // Two planes are no colour image: without -image there is nothing to
        // convert, however the range was found.
        {"naxis3 2 needs a plane", ranged(8, {1, 1, 2}), {}, 1, "", {NEED_PLANE}},
        {"naxis3 2 needs a plane, even for -printmax", ranged(8, {1, 1, 2}), {"-p"}, 1, "",
         {NEED_PLANE}},
        {"naxis3 2 with -image 2", ranged(8, {1, 1, 2}), {"-image", "2"}, 0,
         std::string("P5\n1 1\n1\n\0", 10),
         {WRITING_PGM, "fitsconv: skipping image plane 1 of 2",
          "fitsconv: reading image plane 2 of 2"}},
        {"naxis3 4 needs a plane", ranged(8, {1, 1, 4}), {}, 1, "", {NEED_PLANE}},
        {"plane 5 of 4", ranged(8, {1, 1, 4}), {"-image", "5"}, 1, "",
         {"fitsconv: only 4 planes in this file"}},
        {"plane 2 of 1", ranged(8, {1, 1, 1}), {"-image", "2"}, 1, "",
         {"fitsconv: only 1 plane in this file"}},
        {"-image 0 is no choice", ranged(8, {1, 1, 4}), {"-image", "0"}, 1, "", {NEED_PLANE}},
        {"zero columns", ranged(8, {0, 5}), {}, 1, "",
         {"fitsconv: invalid image size 0 x 5, can't read"}},
        {"negative rows", ranged(8, {5, -2}), {}, 1, "",
         {"fitsconv: invalid image size 5 x -2, can't read"}},
        {"naxis3 0", ranged(8, {1, 1, 0}), {}, 1, "", {"fitsconv: no image planes in this file"}},
        {"naxis3 missing", ranged(8, {1, 1}, {fits_card("NAXIS", "3")}), {}, 1, "",
         {"fitsconv: no image planes in this file"}},
    };
    check_process_cases(cases);
}

// The same three-plane file is converted twice, so only -image decides between a colour PPM and a
// gray PGM.
TEST(HeaderChecks, ColorOrGrayByPlaneChoice)
{
    // The samples are stored plane after plane: 1 2 is the first, 3 4 the second, 5 6 the third.
    // The range 0 to 255 gives maxval 255 and scale 1, so they reach the output unchanged.
    std::string cube = image_header(8, {2, 1, 3},
                                    range_cards("0", "255")) +
                       pad_block(encode_samples(8, {1, 2, 3, 4, 5, 6}));
    std::string file = write_temp_file("cube3.fits", cube);
    run_result color = run_fitsconv({file});
    EXPECT_EQ(color.status, 0);
    // Each pixel takes one sample from each plane: 1 3 5 for the first column, 2 4 6 for the
    // second. The header's 11 bytes and these 6 make 17.
    EXPECT_EQ(color.out, std::string("P6\n2 1\n255\n\x01\x03\x05\x02\x04\x06", 17));
    run_result plane2 = run_fitsconv({"-image", "2", file});
    EXPECT_EQ(plane2.status, 0);
    // Plane 2 alone gives 3 4, one byte a pixel, so 11 header bytes and 2 samples make 13.
    EXPECT_EQ(plane2.out, std::string("P5\n2 1\n255\n\x03\x04", 13));
}
