// The command line, the library's own options and the header checks, run
// as a process on fixtures built here.
#include "test_support.h"

#include <gtest/gtest.h>

// Builds small FITS files in memory, converts them with fitsconv and compares its exit status,
// standard output and standard error with exact expected values. Two tests walk tables: each row
// supplies arguments or a header, and the loop below the table turns it into a run and names the
// row in any failure. The remaining tests call run_fitsconv directly, where one run is compared
// with another or the bytes are worked out by hand. Errors are compared as whole lines, so a
// change to a message's wording, order or number fails here.
static const std::string USAGE =
    "usage: fitsconv [-image N] [-noraw] [-scanmax] [-printmax] [-min f] [-max f] [FITSfile]";

// An 8-bit 3 x 2 image with its range in the header: converting it reads
// no sample for a scan.
static std::string ranged_image()
{
    // The header's range is wider than the samples on purpose: a scan would find 0 to 5, so an
    // expected 0 to 255 shows that the cards were used.
    return image_header(8, {3, 2}, {fits_card("DATAMIN", "0"), fits_card("DATAMAX", "255")}) +
           pad_block(encode_samples(8, {0, 1, 2, 3, 4, 5}));
}

// One run and all it must produce. An empty err means that standard error must hold no line, not
// that it goes unchecked.
struct cli_case {
    const char *name;
    std::vector<std::string> args; // "FILE" stands for the fixture's path
    int status;
    std::string out;
    std::vector<std::string> err;
};

TEST(CommandLine, OptionsAbbreviationsAndUsageErrors)
{
    const std::string file = write_temp_file("ranged.fits", ranged_image());
    // The accepted abbreviations stop where the name becomes unique: -m could be -min or -max, so
    // -mi and -ma are the shortest. An end not given on the command line comes from the header, so
    // -max 7 alone gives 0 to 7. With -max 1e308 the samples 0 to 5 all scale to 0, and maxval
    // 65535 takes two bytes a sample: 3 x 2 x 2 = 12 zero bytes after the PGM header.
    const cli_case cases[] = {
        {"printmax from the header", {"-printmax", "FILE"}, 0, "0.000000 255.000000\n", {}},
        {"shortest abbreviations", {"-p", "-ma", "5", "-mi", "-5", "FILE"}, 0,
         "-5.000000 5.000000\n", {}},
        {"two dashes", {"--printmax", "--max", "7", "FILE"}, 0, "0.000000 7.000000\n", {}},
        {"trailing text after a number", {"-p", "-max", "12abc", "FILE"}, 0,
         "0.000000 12.000000\n", {}},
        {"value that looks like an option", {"-p", "-min", "-5", "FILE"}, 0,
         "-5.000000 255.000000\n", {}},
        {"D exponent on the command line", {"-p", "-max", "1.5D2", "FILE"}, 0,
         "0.000000 150.000000\n", {}},
        {"-m is ambiguous", {"-m", "5", "FILE"}, 1, "", {USAGE}},
        {"unknown option", {"-x", "FILE"}, 1, "", {USAGE}},
        {"case matters", {"-PRINTMAX", "FILE"}, 1, "", {USAGE}},
        {"missing value", {"FILE", "-max"}, 1, "", {USAGE}},
        {"missing value at the end", {"-max"}, 1, "", {USAGE}},
        {"non-numeric value", {"-max", "abc", "FILE"}, 1, "", {USAGE}},
        // The range's ends must be finite: strtod reads all of these.
        {"-min nan", {"-min", "nan", "FILE"}, 1, "", {USAGE}},
        {"-max nan", {"-max", "NAN", "FILE"}, 1, "", {USAGE}},
        {"-min inf", {"-min", "inf", "FILE"}, 1, "", {USAGE}},
        {"-max -inf", {"-max", "-inf", "FILE"}, 1, "", {USAGE}},
        {"-max infinity", {"-max", "infinity", "FILE"}, 1, "", {USAGE}},
        {"-min overflowing to infinity", {"-min", "-1e999", "FILE"}, 1, "", {USAGE}},
        {"-max with a D exponent overflowing", {"-max", "1D999", "FILE"}, 1, "", {USAGE}},
        {"-max 1e308 is finite", {"-max", "1e308", "FILE"}, 0,
         std::string("P5\n3 2\n65535\n") + std::string(12, '\0'),
         {"fitsconv: writing PGM file"}},
        {"negative plane", {"-image", "-1", "FILE"}, 1, "", {USAGE}},
        {"plane beyond 32 bits", {"-image", "99999999999", "FILE"}, 1, "", {USAGE}},
        {"argument after the name", {"FILE", "-p"}, 1, "", {USAGE}},
        {"two names", {"FILE", "FILE"}, 1, "", {USAGE}},
        {"missing file", {"/nonexistent/x.fits"}, 1, "",
         {"fitsconv: can't open /nonexistent/x.fits: No such file or directory"}},
        {"directory", {"/"}, 1, "", {"fitsconv: can't open /: Is a directory"}},
    };
    for (const cli_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const, so the placeholder is replaced in a copy; a row may hold it twice,
        // as "two names" does.
        std::vector<std::string> args = c.args;
        for (std::string &a : args)
            if (a == "FILE")
                a = file;
        run_result r = run_fitsconv(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(lines_of(r.err), c.err);
    }
}

TEST(CommandLine, InputFromStandardInput)
{
    // No name, and "-", both read the header from standard input.
    for (std::vector<std::string> args : {std::vector<std::string>{"-p"},
                                          std::vector<std::string>{"-p", "-"}}) {
        // The second argument becomes the process's standard input.
        run_result r = run_fitsconv(args, ranged_image());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "0.000000 255.000000\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, LibraryOptions)
{
    const std::string file = write_temp_file("ranged-lib.fits", ranged_image());
    run_result version = run_fitsconv({"-version"});
    EXPECT_EQ(version.status, 0);
    // The expected text is joined from adjacent literals, so FITSCONV_VERSION must be defined as a
    // quoted string.
    EXPECT_EQ(version.out, "fitsconv " FITSCONV_VERSION "\n");

    run_result help = run_fitsconv({"--help"});
    EXPECT_EQ(help.status, 0);
    std::vector<std::string> lines = lines_of(help.out);
    // ASSERT rather than EXPECT: it ends the test here, since lines[0] of an empty vector would be
    // undefined behaviour.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], USAGE);
    for (const char *option : {"-image", "-max", "-min", "-scanmax", "-noraw",
                               "-printmax", "-flip", "-depth", "-percent", "-hdu", "-quiet",
                               "-version", "-help"}) {
        bool found = false;
        // A match must start the line and end with a space, so an option merely mentioned in
        // another's description, or a longer name with the same beginning, does not count.
        for (const std::string &l : lines)
            found = found || l.find(std::string("  ") + option + " ") == 0;
        EXPECT_TRUE(found) << option;
    }

    // -quiet silences messages but not the image, and not errors.
    run_result loud = run_fitsconv({"-scanmax", file});
    // The file already has its range in the header; -scanmax forces the scan, so that there are
    // two messages for -quiet to suppress.
    run_result quiet = run_fitsconv({"-quiet", "-scanmax", file});
    EXPECT_EQ(lines_of(loud.err),
              (std::vector<std::string>{"fitsconv: Scanning file for scaling parameters",
                                        "fitsconv: writing PGM file"}));
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, loud.out);
    EXPECT_EQ(quiet.status, 0);
    run_result quiet_error = run_fitsconv({"--quiet", "/nonexistent"});
    EXPECT_EQ(quiet_error.status, 1);
    EXPECT_NE(quiet_error.err, "");

    // Abbreviations of the library's options are not taken.
    EXPECT_EQ(run_fitsconv({"-vers"}).err, USAGE + "\n");
}

// There is no field for the expected output: the loop requires it to be empty when status is not 0
// and leaves it unchecked otherwise.
struct header_case {
    const char *name;
    std::string header;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err;
};

TEST(HeaderChecks, ErrorsWarningsAndPlaneChoice)
{
    const std::string range = "DATAMIN";
    // Adds a range of 0 to 1 after the extra cards, so that no case needs a scan and standard
    // error holds only the header's own messages. The vector is taken by value because it is
    // extended here.
    auto ranged = [](int bitpix, std::vector<int> axes, std::vector<std::string> extra = {}) {
        extra.push_back(fits_card("DATAMIN", "0"));
        extra.push_back(fits_card("DATAMAX", "1"));
        return image_header(bitpix, axes, extra);
    };
    // A missing card reads as 0: one axis leaves NAXIS2 at 0, hence "4 x 0", and no BITPIX gives
    // "(0)". In "naxis3 missing" the expected error depends on the added NAXIS of 3 counting over
    // the 2 that comes from the axes. A plane number is checked against NAXIS3 only when there is
    // a third axis, so -image 3 passes on two.
    const header_case cases[] = {
        {"SIMPLE F, even with -printmax",
         header_bytes({fits_card("SIMPLE", "F"), fits_card("BITPIX", "8"),
                      fits_card("NAXIS", "2"), fits_card("NAXIS1", "1"),
                      fits_card("NAXIS2", "1")}),
         {"-printmax"}, 1, {"fitsconv: FITS file is not in simple format, can't read"}},
        {"no SIMPLE card", header_bytes({fits_card("BITPIX", "8")}), {}, 1,
         {"fitsconv: FITS file is not in simple format, can't read"}},
        {"bitpix 12", ranged(12, {1, 1}), {}, 1,
         {"fitsconv: unusual bits per pixel (12), can't read"}},
        {"bitpix -16", ranged(-16, {1, 1}), {}, 1,
         {"fitsconv: unusual bits per pixel (-16), can't read"}},
        {"bitpix missing", header_bytes({fits_card("SIMPLE", "T")}), {}, 1,
         {"fitsconv: unusual bits per pixel (0), can't read"}},
        {"four axes warn and convert as three", ranged(8, {1, 1, 1, 5}), {"-p"}, 0,
         {"fitsconv: Warning: FITS file has 4 axes"}},
        {"one axis warns, then has no rows", ranged(8, {4}), {}, 1,
         {"fitsconv: Warning: FITS file has 1 axes",
          "fitsconv: invalid image size 4 x 0, can't read"}},
        {"-image 3 on two axes is fine", ranged(8, {1, 1}), {"-p", "-image", "3"}, 0, {}},
        {"naxis3 1 picks plane 1", ranged(8, {1, 1, 1}), {"-p"}, 0, {}},
        {"naxis3 4 needs a plane", ranged(8, {1, 1, 4}), {}, 1,
         {"fitsconv: need to specify a plane using the -imagenum flag"}},
        {"plane 5 of 4", ranged(8, {1, 1, 4}), {"-image", "5"}, 1,
         {"fitsconv: only 4 planes in this file"}},
        {"plane 2 of 1", ranged(8, {1, 1, 1}), {"-image", "2"}, 1,
         {"fitsconv: only 1 plane in this file"}},
        {"-image 0 is no choice", ranged(8, {1, 1, 4}), {"-image", "0"}, 1,
         {"fitsconv: need to specify a plane using the -imagenum flag"}},
        {"zero columns", ranged(8, {0, 5}), {}, 1,
         {"fitsconv: invalid image size 0 x 5, can't read"}},
        {"negative rows", ranged(8, {5, -2}), {}, 1,
         {"fitsconv: invalid image size 5 x -2, can't read"}},
        {"naxis3 0", ranged(8, {1, 1, 0}), {}, 1, {"fitsconv: no image planes in this file"}},
        {"naxis3 missing", ranged(8, {1, 1}, {fits_card("NAXIS", "3")}), {}, 1,
         {"fitsconv: no image planes in this file"}},
    };
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // The zeros are one 2880-byte FITS block, enough data for the small images that get past
        // the header. The name goes last because an option after it is a usage error.
        args.push_back(write_temp_file("header.fits", c.header + std::string(2880, '\0')));
        run_result r = run_fitsconv(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(lines_of(r.err), c.err);
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(HeaderChecks, ColorOrGrayByPlaneChoice)
{
    // FITS stores whole planes one after another: plane 1 is 1 2, plane 2 is 3 4 and plane 3 is 5
    // 6. The range 0 to 255 maps onto maxval 255, so the samples come out unchanged.
    std::string cube = image_header(8, {2, 1, 3},
                                    {fits_card("DATAMIN", "0"), fits_card("DATAMAX", "255")}) +
                       pad_block(encode_samples(8, {1, 2, 3, 4, 5, 6}));
    std::string file = write_temp_file("cube3.fits", cube);
    run_result color = run_fitsconv({file});
    EXPECT_EQ(color.status, 0);
    // With no plane chosen, three planes become red, green and blue, interleaved by pixel: 1 3 5,
    // then 2 4 6. The length 17 is 11 header bytes and 6 samples.
    EXPECT_EQ(color.out, std::string("P6\n2 1\n255\n\x01\x03\x05\x02\x04\x06", 17));
    run_result plane2 = run_fitsconv({"-image", "2", file});
    EXPECT_EQ(plane2.status, 0);
    // Choosing a plane gives a gray image of it alone: 11 header bytes and the samples 3 and 4.
    EXPECT_EQ(plane2.out, std::string("P5\n2 1\n255\n\x03\x04", 13));
}
