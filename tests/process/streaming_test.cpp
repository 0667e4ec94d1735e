// Conversions of images several bands of rows tall, from a regular file, a
// pipe and gzip data, gray and colour, top down and with -flip: the rows
// are read a band at a time (at offsets, in order, or from memory), so
// every band boundary and every way of reading must give the same image.
// Expected bytes are built here from the samples, which the header's range
// 0..255 maps onto themselves.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

// 1000 x 700 samples of 8 bits are 700 kB a plane: several bands.  Every
// value from 0 to 255 occurs, so a scan finds the range 0..255 too.
static const int COLS = 1000;
static const int ROWS = 700;

static int sample_at(int plane, int r, int c)
{
    return (c * 7 + r * 13 + plane * 101) % 256;
}

static std::string image_file(int planes, bool ranged)
{
    std::vector<double> values;
    for (int p = 0; p < planes; p++)
        for (int r = 0; r < ROWS; r++)
            for (int c = 0; c < COLS; c++)
                values.push_back(sample_at(p, r, c));
    std::vector<int> axes = {COLS, ROWS};
    if (planes > 1)
        axes.push_back(planes);
    std::vector<std::string> extra;
    if (ranged)
        extra = range_cards("0", "255");
    return fits_image(8, axes, values, extra);
}

// The image expected: one plane (from 0) as PGM, or planes 0..2 as PPM.
static std::string expected_image(int plane, bool color, bool flip)
{
    std::string out = std::string(color ? "P6\n" : "P5\n") + std::to_string(COLS) + " " +
                      std::to_string(ROWS) + "\n255\n";
    for (int i = 0; i < ROWS; i++) {
        const int r = flip ? ROWS - 1 - i : i;
        for (int c = 0; c < COLS; c++) {
            if (color) {
                for (int p = 0; p < 3; p++)
                    out.push_back((char)sample_at(p, r, c));
            } else {
                out.push_back((char)sample_at(plane, r, c));
            }
        }
    }
    return out;
}

enum stream_source { NAMED, PIPE, GZIP_NAMED, GZIP_PIPE };

TEST(Streaming, EveryWayOfReadingGivesTheSameImage)
{
    struct shape {
        const char *name;
        int planes;
        std::vector<std::string> args;
        int plane; // the plane converted to gray, or -1 for colour
        std::vector<std::string> messages;
    };
    const shape shapes[] = {
        {"gray", 1, {}, 0, {WRITING_PGM}},
        {"colour", 3, {}, -1,
         {WRITING_PPM, "fitsconv: reading image plane 1 of 3",
          "fitsconv: reading image plane 2 of 3", "fitsconv: reading image plane 3 of 3"}},
        {"plane 2 of 3", 3, {"-image", "2"}, 1,
         {WRITING_PGM, "fitsconv: skipping image plane 1 of 3",
          "fitsconv: reading image plane 2 of 3"}},
    };
    const struct {
        const char *name;
        stream_source mode;
    } modes[] = {{"file", NAMED}, {"pipe", PIPE}, {"gzip file", GZIP_NAMED},
                 {"gzip pipe", GZIP_PIPE}};
    for (const shape &s : shapes) {
        for (bool ranged : {true, false}) {
            const std::string file = image_file(s.planes, ranged);
            const std::string gz = gzip_member(file, 1);
            const std::string plain_path = write_temp_file("streamed.fits", file);
            const std::string gz_path = write_temp_file("streamed.fits.gz", gz);
            for (const auto &m : modes) {
                const bool named = m.mode == NAMED || m.mode == GZIP_NAMED;
                // Standard input cannot be scanned: only ranged files there.
                if (!named && !ranged)
                    continue;
                for (bool flip : {false, true}) {
                    SCOPED_TRACE(std::string(s.name) + ", " + m.name +
                                 (ranged ? ", range in the header" : ", scanned") +
                                 (flip ? ", -flip" : ""));
                    std::vector<std::string> args = s.args;
                    if (flip)
                        args.push_back("-flip");
                    std::string input;
                    if (m.mode == NAMED)
                        args.push_back(plain_path);
                    else if (m.mode == GZIP_NAMED)
                        args.push_back(gz_path);
                    else
                        input = m.mode == PIPE ? file : gz;
                    const run_result r = run_fitsconv(args, input);
                    EXPECT_EQ(r.status, 0);
                    std::vector<std::string> want_err = s.messages;
                    if (!ranged)
                        want_err.insert(want_err.begin(), SCANNING);
                    EXPECT_EQ(lines_of(r.err), want_err);
                    const std::string want = expected_image(s.plane, s.plane < 0, flip);
                    ASSERT_EQ(r.out.size(), want.size());
                    EXPECT_TRUE(r.out == want);
                }
            }
        }
    }
}

TEST(Streaming, InputCutShortBeforeTheImageLeavesStandardOutputEmpty)
{
    // Cut in the last plane converted: a regular file is sized first, and a
    // pipe or gzip data is read whole first, so nothing is written.
    std::string file = image_file(3, true);
    file.resize(file.size() - 2880 - 5000);
    const std::vector<std::string> messages = {
        WRITING_PPM, "fitsconv: reading image plane 1 of 3",
        "fitsconv: reading image plane 2 of 3", "fitsconv: reading image plane 3 of 3",
        READ_ERROR};
    const std::string path = write_temp_file("cut.fits", file);
    const std::string gz_path = write_temp_file("cut.fits.gz", gzip_member(file, 1));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{path}, {gz_path}, {"-flip", path}, {}}) {
        SCOPED_TRACE(args.empty() ? "pipe" : args.back());
        const run_result r = run_fitsconv(args, args.empty() ? file : "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines_of(r.err), messages);
    }
}

// Runs fitsconv on path with stdout to a pipe that is left unread until
// the first byte of the image has come, which is after every check made
// before writing; then cuts the file to keep bytes and reads the rest.
static run_result run_and_cut_when_writing(std::vector<std::string> args,
                                           const std::string &path, off_t keep)
{
    args.push_back(path);
    run_options options;
    options.when_output_begins = [&path, keep] {
        if (truncate(path.c_str(), keep) != 0)
            throw std::runtime_error("truncate");
    };
    return run_fitsconv(args, options);
}

TEST(Streaming, InputCutShortWhileWritingEndsWithStatusOneAndOneErrorLine)
{
    // Once the image has begun, a file cut short can only end it part way:
    // what was written stays, the status is 1 and the read error is the one
    // error line.  A regular file is read at offsets; gzip data that a scan
    // read through is streamed in order (stored, so that cutting the file
    // cuts the data).
    const std::string ranged = image_file(1, true);
    const std::string scanned = image_file(1, false);
    const std::string stored = gzip_member(scanned, 0);
    const struct {
        const char *name;
        std::string file_name, bytes;
        std::vector<std::string> args;
        off_t keep;
        std::vector<std::string> err;
    } cases[] = {
        {"regular file", "cut-while-writing.fits", ranged, {}, 2880,
         {WRITING_PGM, READ_ERROR}},
        {"regular file, -flip", "cut-while-writing.fits", ranged, {"-flip"}, 2880,
         {WRITING_PGM, READ_ERROR}},
        {"gzip file after a scan", "cut-while-writing.fits.gz", stored, {}, 20000,
         {SCANNING, WRITING_PGM, READ_ERROR}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_temp_file(c.file_name, c.bytes);
        const run_result r = run_and_cut_when_writing(c.args, path, c.keep);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines_of(r.err), c.err);
        const bool flip = !c.args.empty();
        const std::string full = expected_image(0, false, flip);
        EXPECT_GT(r.out.size(), 0u);
        EXPECT_LT(r.out.size(), full.size());
        EXPECT_TRUE(full.compare(0, r.out.size(), r.out) == 0) << "not a prefix of the image";
    }
}
