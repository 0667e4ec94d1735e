// -png as a user meets it: the option and its abbreviation, what it cannot
// go with, the messages, the kind of image it writes, and every failure
// of the PGM path (nothing on standard output when the failure is known
// before the first byte, write errors ending with status 1).  The samples
// themselves are decoded and checked by tests/scripts/png_check.py.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"

#include <gtest/gtest.h>

static const std::string WRITING_PNG = "fitsconv: writing PNG file";
static const std::string PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);

// The fields of a PNG's image header that tell its kind: width, height,
// bit depth, colour type; all -1 when out is no PNG.
struct png_kind {
    long width, height;
    int depth, color_type;
    bool operator==(const png_kind &o) const
    {
        return width == o.width && height == o.height && depth == o.depth &&
               color_type == o.color_type;
    }
};

static png_kind kind_of(const std::string &out)
{
    if (out.size() < 33 || out.compare(0, 8, PNG_SIGNATURE) != 0 ||
        out.compare(12, 4, "IHDR") != 0)
        return {-1, -1, -1, -1};
    const auto u32 = [&](size_t at) {
        long v = 0;
        for (size_t i = 0; i < 4; i++)
            v = v << 8 | (unsigned char)out[at + i];
        return v;
    };
    return {u32(16), u32(20), (unsigned char)out[24], (unsigned char)out[25]};
}

static std::vector<double> ramp(size_t n, double top)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (double)(i * 7919 % 1000) * top / 999.0;
    return v;
}

// Noise compresses badly: its PNG is larger than the output stream's
// buffer, so a write fails before the stream is closed.
static std::string noisy_image()
{
    std::vector<double> v(200 * 200);
    uint32_t x = 1;
    for (double &s : v) {
        x = x * 1103515245u + 12345u;
        s = (double)(x >> 16 & 0xFFFF) - 32768;
    }
    return fits_image(16, {200, 200}, v);
}

TEST(PngOutput, KindsMessagesAndOptions)
{
    const std::string gray8 = fits_image(16, {5, 3}, ramp(15, 200), range_cards(0, 200));
    const std::string gray16 = fits_image(16, {4, 6}, ramp(24, 1000), range_cards(0, 1000));
    const std::string cube = fits_image(16, {3, 2, 3}, ramp(18, 300), range_cards(0, 300));
    const struct {
        const char *name;
        std::string file;
        std::vector<std::string> args;
        input_mode input;
        png_kind want;
        std::vector<std::string> err;
    } cases[] = {
        {"gray, maxval 200: 8 bits", gray8, {"-png"}, BY_NAME, {5, 3, 8, 0}, {WRITING_PNG}},
        {"-pn is -png", gray8, {"-pn"}, BY_NAME, {5, 3, 8, 0}, {WRITING_PNG}},
        {"gray, maxval 1000: 16 bits", gray16, {"-png"}, BY_NAME, {4, 6, 16, 0}, {WRITING_PNG}},
        {"-depth 8 over a wide range", gray16, {"-png", "-depth", "8"}, BY_NAME, {4, 6, 8, 0},
         {WRITING_PNG}},
        {"-depth 16 over a narrow one", gray8, {"-depth", "16", "-png"}, BY_NAME,
         {5, 3, 16, 0}, {WRITING_PNG}},
        {"-zscale: 255 levels, 8 bits", gray16, {"-png", "-zscale"}, BY_NAME, {4, 6, 8, 0},
         {SCANNING, WRITING_PNG}},
        {"range scanned, on standard input", fits_image(16, {4, 6}, ramp(24, 1000)),
         {"-png"}, ON_STDIN, {4, 6, 16, 0}, {SCANNING, WRITING_PNG}},
        {"colour cube: RGB", cube, {"-png", "-flip"}, BY_NAME, {3, 2, 16, 2},
         {WRITING_PNG, "fitsconv: reading image plane 1 of 3",
          "fitsconv: reading image plane 2 of 3", "fitsconv: reading image plane 3 of 3"}},
        {"one plane of the cube: gray", cube, {"-png", "-image", "2"}, BY_NAME, {3, 2, 16, 0},
         {WRITING_PNG, "fitsconv: skipping image plane 1 of 3",
          "fitsconv: reading image plane 2 of 3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const process_case run = {c.name, c.file, c.args, 0, "", {}, c.input};
        const run_result r = run_process_case(run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kind_of(r.out), c.want);
        EXPECT_EQ(lines_of(r.err), c.err);
    }
}

TEST(PngOutput, UsageAndOptionsThatWriteNoImage)
{
    const std::string image = fits_image(8, {2, 1}, {7, 9}, range_cards(0, 255));
    const process_case cases[] = {
        {"-png with -noraw", image, {"-png", "-noraw"}, 1, "", {USAGE}},
        {"-noraw with -png", image, {"-noraw", "-pn"}, 1, "", {USAGE}},
        // -p is still -printmax, which prints the range and writes no image.
        {"-printmax with -png", image, {"-png", "-p"}, 0, "0.000000 255.000000\n", {}},
        {"-pngx is no option", image, {"-pngx"}, 1, "", {USAGE}},
    };
    check_process_cases(cases);
}

TEST(PngOutput, FailuresAreThoseOfThePgmPath)
{
    const std::string tiny = fits_image(8, {1, 1}, {7}, range_cards(0, 255));
    // Range in the header, so the raster read is the first to meet the end
    // of the data; a regular file is sized before the first byte.
    const std::string short_file = image_header(16, {100, 100}, range_cards(0, 10)) +
                                   encode_samples(16, std::vector<double>(100 * 99 + 50, 3));
    const process_case cases[] = {
        {"short file by name", short_file, {"-png"}, 1, "", {WRITING_PNG, READ_ERROR}},
        {"short file on standard input", short_file, {"-png"}, 1, "", {WRITING_PNG, READ_ERROR},
         ON_STDIN},
        {"bad header", "SIMPLE  = nonsense", {"-png"}, 1, "", {HEADER_ERROR}},
        {"/dev/full", noisy_image(), {"-png"}, 1, "",
         {SCANNING, WRITING_PNG, "fitsconv: error writing output: No space left on device"},
         BY_NAME, "/dev/full"},
        {"/dev/full, image within the buffer", tiny, {"-png"}, 1, "",
         {WRITING_PNG, "fitsconv: error writing standard output: No space left on device"},
         BY_NAME, "/dev/full"},
        {"standard output closed", noisy_image(), {"-png"}, 1, "",
         {SCANNING, WRITING_PNG, "fitsconv: error writing output: Bad file descriptor"},
         BY_NAME, "-"},
    };
    check_process_cases(cases);
}
