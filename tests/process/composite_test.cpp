// Colour composites, run as a process: three images as the channels of one
// PPM, each on its own range, and the Lupton composite, from three files and
// from a three-plane cube; the HDU suffix of a name; the errors of sizes,
// standard input and -stretch lupton.  The expected bytes come from
// tests/scripts/oracle/composite_oracle.py, which works them out with numpy
// and astropy's make_lupton_rgb.
#include "files.h"
#include "fits_bytes.h"
#include "oracle_fixture.h"
#include "process.h"
#include "tiled_fixtures.h"

#include "oracle/expected_composite.h"

#include <cstring>
#include <gtest/gtest.h>

// The oracle's fixture as FITS bytes.
static std::string composite_file(const char *name)
{
    return oracle_fixture_file(COMPOSITE_FIXTURES, name);
}

static std::string fixture_path(const char *name)
{
    std::string file = name;
    for (char &c : file)
        if (c == ' ')
            c = '_';
    return write_temp_file(file + ".fits", composite_file(name));
}

// Every case by name, and with one input on standard input: the second of
// three, or the cube.
TEST(Composite, ConversionsMatchTheOracle)
{
    for (const composite_conversion &c : COMPOSITE_CONVERSIONS) {
        std::vector<std::string> err;
        for (const char *line : c.err)
            if (line != nullptr)
                err.push_back(line);
        const int inputs = c.inputs[1] != nullptr ? 3 : 1;
        for (int on_stdin = -1; on_stdin < inputs; on_stdin += inputs == 3 ? 2 : 1) {
            std::vector<std::string> args;
            for (const char *arg : c.args)
                if (arg != nullptr)
                    args.push_back(arg);
            std::string in;
            for (int i = 0; i < inputs; i++) {
                if (i == on_stdin) {
                    args.push_back("-");
                    in = composite_file(c.inputs[i]);
                } else {
                    args.push_back(fixture_path(c.inputs[i]));
                }
            }
            const run_result r = run_fitsconv(args, in);
            const std::string how = std::string(c.name) + (on_stdin >= 0 ? ", on stdin" : "");
            EXPECT_EQ(r.status, 0) << how << ": " << r.err;
            EXPECT_TRUE(r.out == std::string(c.out, c.out_size)) << how;
            EXPECT_EQ(lines_of(r.err), err) << how;
        }
    }
}

// A small image of 8-bit samples with a range in the header, so that it
// converts without a scan.
static std::string small_image(int cols, int rows, int level)
{
    std::vector<double> values;
    for (int i = 0; i < cols * rows; i++)
        values.push_back(level + i);
    return fits_image(8, {cols, rows}, values, range_cards(0, 255));
}

TEST(Composite, RefusedCommandLinesAndImages)
{
    const std::string a = write_temp_file("a.fits", small_image(4, 3, 10));
    const std::string b = write_temp_file("b.fits", small_image(4, 3, 20));
    const std::string wide = write_temp_file("wide.fits", small_image(5, 3, 30));
    const std::string tall = write_temp_file("tall.fits", small_image(4, 2, 30));
    const std::string cube = write_temp_file("cube.fits", color_cube_fits());
    struct refusal {
        const char *name;
        std::vector<std::string> args;
        std::string in;
        std::vector<std::string> err;
    };
    const refusal refusals[] = {
        {"the second differs", {a, wide, b}, "",
         {"fitsconv: images differ in size: 4 x 3 and 5 x 3"}},
        {"the third differs", {a, b, tall}, "",
         {"fitsconv: images differ in size: 4 x 3 and 4 x 2"}},
        {"the first and the first that differs", {wide, a, tall}, "",
         {"fitsconv: images differ in size: 5 x 3 and 4 x 3"}},
        {"standard input twice", {a, "-", "-"}, small_image(4, 3, 0), {USAGE}},
        {"two names", {a, b}, "", {USAGE}},
        {"four names", {a, b, a, b}, "", {USAGE}},
        {"a cube needs -image", {a, cube, b}, "",
         {"fitsconv: need to specify a plane using the -imagenum flag"}},
        {"lupton on one plane", {"-stretch", "lupton", a}, "",
         {"fitsconv: -stretch lupton needs three planes or three images"}},
        {"lupton on a cube's plane", {"-stretch", "lupton", "-image", "2", cube}, "",
         {"fitsconv: -stretch lupton needs three planes or three images"}},
        {"lupton with -max", {"-stretch", "lupton", "-max", "9", a, a, a}, "", {USAGE}},
        {"lupton with -percent", {"-stretch", "lupton", "-percent", "99", a, a, a}, "", {USAGE}},
        {"lupton with -zscale", {"-zscale", "-stretch", "lupton", a, a, a}, "", {USAGE}},
        {"lupton with -printmax", {"-stretch", "lupton", "-printmax", a, a, a}, "", {USAGE}},
        {"lupton, S 0", {"-stretch", "lupton:8,0", a, a, a}, "", {USAGE}},
        {"lupton, Q below 0", {"-stretch", "lupton:-1", a, a, a}, "", {USAGE}},
        {"lupton, Q not a number", {"-stretch", "lupton:8x", a, a, a}, "", {USAGE}},
        {"lupton, a third number", {"-stretch", "lupton:8,5,1", a, a, a}, "", {USAGE}},
        {"lupton, no colon", {"-stretch", "lupton8", a, a, a}, "", {USAGE}},
    };
    for (const refusal &r : refusals) {
        const run_result got = run_fitsconv(r.args, r.in);
        EXPECT_EQ(got.status, 1) << r.name;
        EXPECT_EQ(got.out, "") << r.name;
        EXPECT_EQ(lines_of(got.err), r.err) << r.name;
    }
    // The sizes are compared after -section: cut alike, they agree.
    const run_result cut = run_fitsconv({"-section", "1:4,*", a, wide, b});
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(cut.out.substr(0, 11), "P6\n4 3\n255\n");
}

// The samples of a raw PGM or PPM after its three header lines.
static std::string pixels_of(const std::string &pnm)
{
    size_t at = 0;
    for (int line = 0; line < 3 && at != std::string::npos; line++)
        at = pnm.find('\n', at) + 1;
    return pnm.substr(at);
}

// A file of three images: an empty primary, then SCI version 1 and SCI
// version 2, each 4 x 3 of 8-bit samples with a range in the header.
static std::string three_hdus()
{
    std::string file = header_bytes({fits_card("SIMPLE", "T"), fits_card("BITPIX", "8"),
                                     fits_card("NAXIS", "0"), fits_card("EXTEND", "T")});
    for (int version = 1; version <= 2; version++) {
        std::vector<double> values;
        for (int i = 0; i < 12; i++)
            values.push_back(version * 100 + i * 7);
        file += extension_header("'IMAGE   '", 8, {4, 3},
                                 {fits_card("EXTNAME", "'SCI     '"),
                                  fits_card("EXTVER", std::to_string(version)),
                                  fits_card("DATAMIN", "0"), fits_card("DATAMAX", "255")}) +
                pad_block(encode_samples(8, values));
    }
    return file;
}

// The suffix chooses as -hdu does, for one input and for each of three;
// a file whose whole name has brackets is that file.
TEST(Composite, HduSuffixChoosesAsHduDoes)
{
    const std::string file = write_temp_file("hdus.fits", three_hdus());
    const std::string other = write_temp_file("other.fits", small_image(4, 3, 50));
    const std::string bracketed = write_temp_file("plain.fits[2]", small_image(4, 3, 60));
    struct pair {
        std::vector<std::string> with_suffix;
        std::vector<std::string> with_hdu;
    };
    const pair pairs[] = {
        {{file + "[2]"}, {"-hdu", "2", file}},
        {{file + "[SCI,2]"}, {"-hdu", "SCI,2", file}},
        {{file + "[SCI]"}, {"-hdu", "SCI", file}},
        {{file + "[sci,1]"}, {"-hdu", "sci,1", file}},
        {{"-hdu", "1", file + "[2]"}, {"-hdu", "2", file}},
        {{bracketed}, {"-hdu", "0", write_temp_file("plain_copy.fits", small_image(4, 3, 60))}},
    };
    for (const pair &p : pairs) {
        const run_result a = run_fitsconv(p.with_suffix);
        const run_result b = run_fitsconv(p.with_hdu);
        EXPECT_EQ(a.status, 0) << p.with_suffix.back() << ": " << a.err;
        EXPECT_EQ(b.status, 0) << p.with_hdu.back() << ": " << b.err;
        EXPECT_FALSE(a.out.empty());
        EXPECT_TRUE(a.out == b.out) << p.with_suffix.back();
        EXPECT_EQ(a.err, b.err) << p.with_suffix.back();
    }
    // Three suffixed inputs: each channel is its HDU's own conversion (the
    // header's range 0..255 maps every one onto 255 alike).
    const run_result composite = run_fitsconv({file + "[1]", other, file + "[SCI,2]"});
    ASSERT_EQ(composite.status, 0) << composite.err;
    const std::string singles[3] = {pixels_of(run_fitsconv({"-hdu", "1", file}).out),
                                    pixels_of(run_fitsconv({other}).out),
                                    pixels_of(run_fitsconv({"-hdu", "SCI,2", file}).out)};
    std::string interleaved;
    for (size_t i = 0; i < 12; i++)
        for (const std::string &single : singles)
            interleaved += single.at(i);
    EXPECT_TRUE(pixels_of(composite.out) == interleaved);
    // A suffix on a missing file names the file before it.
    const run_result missing = run_fitsconv({temp_dir() + "/none.fits[1]"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("none.fits"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.err.find("[1]"), std::string::npos) << missing.err;
}

// A noisy 16-bit image with a few NaN-free extremes, seeded.
static std::string noisy_16bit(int cols, int rows, unsigned seed)
{
    std::vector<double> values;
    for (int i = 0; i < cols * rows; i++) {
        seed = seed * 1103515245u + 12345u;
        values.push_back((double)(seed >> 16 & 0x3FFF) - 2000);
    }
    return fits_image(16, {cols, rows}, values);
}

// Each input is read as its own kind of input: a plain file, gzip data on
// standard input, a tile-compressed file; with -section, -bin and -zscale
// each channel is that image's own conversion (a single conversion with
// -zscale has maxval 255 too).
TEST(Composite, EachInputReadsAsItsOwnKind)
{
    REQUIRE_FPACK_TOOLS();
    const std::string red = noisy_16bit(37, 29, 1), green = noisy_16bit(37, 29, 2),
                      blue = noisy_16bit(37, 29, 3);
    const std::string plain = write_temp_file("plain_red.fits", red);
    const std::string gzipped = gzip_member(green);
    const std::string tiled = fpack_fixture("tiled_blue", blue, "-r -t 8,8");
    const std::vector<std::string> options = {"-quiet", "-zscale", "-section", "2:36,3:29",
                                              "-bin", "2", "-stretch", "sqrt"};
    std::vector<std::string> args = options;
    args.insert(args.end(), {plain, "-", tiled});
    const run_result composite = run_fitsconv(args, gzipped);
    ASSERT_EQ(composite.status, 0) << composite.err;
    std::string singles[3];
    const std::string inputs[3] = {plain, write_temp_file("green.fits.gz", gzipped), tiled};
    for (int c = 0; c < 3; c++) {
        std::vector<std::string> one = options;
        one.push_back(inputs[c]);
        const run_result r = run_fitsconv(one);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, 12), "P5\n17 13\n255") << c;
        singles[c] = pixels_of(r.out);
    }
    EXPECT_EQ(composite.out.substr(0, 12), "P6\n17 13\n255");
    std::string interleaved;
    for (size_t i = 0; i < singles[0].size(); i++)
        for (const std::string &single : singles)
            interleaved += single.at(i);
    EXPECT_TRUE(pixels_of(composite.out) == interleaved);
    EXPECT_NE(singles[0], singles[1]);
}
