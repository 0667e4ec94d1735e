// Whole conversions: the mapping of samples, every sample type, planes,
// colour, row order, raw and plain output, read errors.  Expected bytes
// are worked out by hand here, not by the program's own mapping.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"

#include <cmath>
#include <gtest/gtest.h>



TEST(Raster, ConversionsByHand)
{
    const process_case cases[] = {
        // datamin 0, datamax 255: scale 1, maxval 255.
        {"mapping table", fits_image(-64, {5, 1}, {254.9, -0.5, 255, 300, NAN}, range_cards(0, 255)),
         {}, 0, "P5\n5 1\n255\n" + raw_bytes({254, 0, 255, 255, 255}), {WRITING_PGM}},
        {"8-bit", fits_image(8, {3, 1}, {0, 128, 255}, range_cards(0, 255)), {}, 0,
         "P5\n3 1\n255\n" + raw_bytes({0, 128, 255}), {WRITING_PGM}},
        // -32768..32767 over a width of 65535: scale 1.
        {"16-bit signed", fits_image(16, {3, 1}, {-32768, 0, 32767}, range_cards(-32768, 32767)), {}, 0,
         "P5\n3 1\n65535\n" + raw_bytes({0, 0, 0x80, 0x00, 0xff, 0xff}), {WRITING_PGM}},
        // unsigned 16-bit stored with BZERO 32768: stored -32768 is 0.
        {"16-bit with BZERO 32768",
         fits_image(16, {3, 1}, {-32768, -32767, 32767}, range_cards(0, 65535, {fits_card("BZERO", "32768")})),
         {}, 0, "P5\n3 1\n65535\n" + raw_bytes({0, 0, 0, 1, 0xff, 0xff}), {WRITING_PGM}},
        // 32-bit: range 0..1e9, width above 65535: maxval 65535,
        // scale 65535e-9; 5e8 gives 32767.5 -> 32767.
        {"32-bit", fits_image(32, {3, 1}, {0, 500000000, 1000000000}, range_cards(0, 1e9)), {}, 0,
         "P5\n3 1\n65535\n" + raw_bytes({0, 0, 0x7f, 0xff, 0xff, 0xff}), {WRITING_PGM}},
        // float: range 0..100, maxval 100, scale 1.
        {"float32", fits_image(-32, {4, 1}, {0.5, 99.75, -INFINITY, INFINITY}, range_cards(0, 100)),
         {}, 0, "P5\n4 1\n100\n" + raw_bytes({0, 99, 0, 100}), {WRITING_PGM}},
        {"float64", fits_image(-64, {3, 1}, {12.999999, 50, 100}, range_cards(0, 100)), {}, 0,
         "P5\n3 1\n100\n" + raw_bytes({12, 50, 100}), {WRITING_PGM}},
        // BSCALE 2, BZERO 10: physical 10, 30, 50 over 10..50: maxval 40.
        {"BSCALE and BZERO", fits_image(8, {3, 1}, {0, 10, 20},
                                   range_cards(10, 50, {fits_card("BSCALE", "2"), fits_card("BZERO", "10")})),
         {}, 0, "P5\n3 1\n40\n" + raw_bytes({0, 20, 40}), {WRITING_PGM}},
        // scanned: 0..200 -> maxval 200
        {"scanned 8-bit", fits_image(8, {2, 2}, {0, 50, 100, 200}), {}, 0,
         "P5\n2 2\n200\n" + raw_bytes({0, 50, 100, 200}), {SCANNING, WRITING_PGM}},
        // rows in file order: the first row read is the top row written.
        {"row order, asymmetric 3 x 2", fits_image(8, {3, 2}, {1, 2, 3, 4, 5, 6}, range_cards(0, 255)),
         {}, 0, "P5\n3 2\n255\n" + raw_bytes({1, 2, 3, 4, 5, 6}), {WRITING_PGM}},
        {"plain gray", fits_image(8, {3, 2}, {1, 2, 3, 4, 5, 6}, range_cards(0, 255)), {"-noraw"},
         0, "P2\n3 2\n255\n1 2 3\n4 5 6\n", {WRITING_PGM}},
        {"plain 16-bit", fits_image(16, {2, 1}, {0, 65535 - 32768}, range_cards(-32768, 32767)),
         {"-n"}, 0, "P2\n2 1\n65535\n32768 65535\n", {WRITING_PGM}},
    };
    check_process_cases(cases);
}

TEST(Raster, ColourPlanesGoToRedGreenBlue)
{
    std::string file = write_temp_file("color.fits", color_cube_fits());
    run_result raw = run_fitsconv({file});
    EXPECT_EQ(raw.status, 0);
    EXPECT_EQ(raw.out, "P6\n3 2\n255\n" + raw_bytes({10, 20, 30, 11, 21, 31, 12, 22, 32,
                                                   13, 23, 33, 14, 24, 34, 15, 25, 35}));
    EXPECT_EQ(lines_of(raw.err),
              (std::vector<std::string>{WRITING_PPM, "fitsconv: reading image plane 1 of 3",
                                        "fitsconv: reading image plane 2 of 3",
                                        "fitsconv: reading image plane 3 of 3"}));
    run_result plain = run_fitsconv({"-noraw", file});
    EXPECT_EQ(plain.out, "P3\n3 2\n255\n10 20 30 11 21 31 12 22 32\n13 23 33 14 24 34 15 25 35\n");
}

TEST(Raster, ColourSharesOneScannedRange)
{
    // Planes 0..10, 0..20, 0..40: one range 0..40, maxval 40, scale 1.
    std::string file = write_temp_file(
        "color-scan.fits", fits_image(8, {2, 1, 3}, {0, 10, 0, 20, 0, 40}));
    run_result r = run_fitsconv({file});
    EXPECT_EQ(r.out, "P6\n2 1\n40\n" + raw_bytes({0, 0, 0, 10, 20, 40}));
}

TEST(Raster, ChosenPlaneOfFourSkipsEarlierAndNeverReadsLater)
{
    // Header range given; the file ends inside plane 3, which is never read.
    std::vector<double> planes12 = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string file = image_header(8, {2, 2, 4}, range_cards(0, 255)) +
                       encode_samples(8, planes12) + encode_samples(8, {9});
    run_result r = run_fitsconv({"-image", "2", write_temp_file("four.fits", file)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "P5\n2 2\n255\n" + raw_bytes({5, 6, 7, 8}));
    EXPECT_EQ(lines_of(r.err),
              (std::vector<std::string>{WRITING_PGM, "fitsconv: skipping image plane 1 of 4",
                                        "fitsconv: reading image plane 2 of 4"}));
}

TEST(Raster, ReadErrorLeavesStandardOutputEmpty)
{
    // Range in the header, so the raster read is the first to meet the end.
    std::string file = image_header(16, {100, 100}, range_cards(0, 10)) +
                       encode_samples(16, std::vector<double>(100 * 99 + 50, 3));
    run_result r = run_fitsconv({write_temp_file("short.fits", file)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err),
              (std::vector<std::string>{WRITING_PGM, READ_ERROR}));
}

TEST(Raster, WriteFailuresAreNeverStatusZero)
{
    std::string file = write_temp_file(
        "big.fits", fits_image(8, {300, 300}, std::vector<double>(90000, 7), range_cards(0, 255)));
    run_result full = run_fitsconv({file}, "", "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    run_result closed = run_fitsconv({file}, "", "-");
    EXPECT_EQ(closed.status, 1);
    EXPECT_NE(closed.err.find("error writing"), std::string::npos) << closed.err;
    // A tiny image fits in the stream's buffer: the error appears at close.
    std::string tiny = write_temp_file("tiny.fits", fits_image(8, {1, 1}, {7}, range_cards(0, 255)));
    EXPECT_EQ(run_fitsconv({tiny}, "", "/dev/full").status, 1);
    EXPECT_EQ(run_fitsconv({"-printmax", tiny}, "", "/dev/full").status, 1);
}

// A 16-bit cube of three planes, cols x rows, with a distinct value in
// every cell of every plane; DATAMIN 0, DATAMAX 65535 and BZERO 32768 make
// the mapping the identity, so the expected image is the samples
// themselves.
static std::vector<double> cube_values(int cols, int rows)
{
    std::vector<double> v;
    for (int plane = 0; plane < 3; plane++)
        for (int i = 0; i < cols * rows; i++)
            v.push_back((double)((i * 7 + plane * 20011) % 65536) - 32768);
    return v;
}

static std::string identity_cube(int cols, int rows)
{
    return fits_image(16, {cols, rows, 3}, cube_values(cols, rows),
                 range_cards(0, 65535, {fits_card("BZERO", "32768")}));
}

TEST(Raster, ColourFromFileAndFromPipeAgree)
{
    // Planes larger than one read of the raster, with rows that do not
    // divide it, small and large enough for the mapping table: a named file
    // is read plane beside plane, a pipe plane after plane; both must give
    // every pixel its three samples, in the rows -flip chooses.
    const int sizes[][2] = {{301, 150}, {600, 450}};
    for (const auto &size : sizes) {
        const int cols = size[0], rows = size[1];
        const std::vector<double> v = cube_values(cols, rows);
        const std::string file = identity_cube(cols, rows);
        const std::string path = write_temp_file("wide-cube.fits", file);
        for (bool flip : {false, true}) {
            SCOPED_TRACE(std::to_string(cols) + " x " + std::to_string(rows) +
                         (flip ? ", -flip" : ", top-down"));
            std::string want = "P6\n" + std::to_string(cols) + " " + std::to_string(rows) +
                               "\n65535\n";
            for (int out_row = 0; out_row < rows; out_row++) {
                const int r = flip ? rows - 1 - out_row : out_row;
                for (int c = 0; c < cols; c++)
                    for (int plane = 0; plane < 3; plane++) {
                        const int x =
                            (int)v[(size_t)plane * cols * rows + r * cols + c] + 32768;
                        want += raw_bytes({x >> 8, x & 0xFF});
                    }
            }
            std::vector<std::string> args;
            if (flip)
                args.push_back("-flip");
            run_result piped = run_fitsconv(args, file);
            args.push_back(path);
            run_result named = run_fitsconv(args);
            EXPECT_EQ(named.status, 0);
            EXPECT_TRUE(named.out == want);
            EXPECT_EQ(piped.status, 0);
            EXPECT_TRUE(piped.out == want);
            EXPECT_EQ(named.err, piped.err);
        }
    }
}

TEST(Raster, ColourCutShortFailsAfterTheSameMessages)
{
    // Cut inside each plane (past the first read of it, or in it), and
    // right at a plane's end: the messages before the error are those of
    // reading plane after plane, whether the file is named or piped.
    const int cols = 200, rows = 200; // 80000 bytes a plane
    const std::string full = identity_cube(cols, rows);
    const size_t data_at = full.size() - pad_block(std::string(3 * 80000, 'x')).size();
    const std::string PLANE = "fitsconv: reading image plane ";
    struct {
        const char *name;
        size_t keep; // data bytes kept
        std::vector<std::string> err;
    } cases[] = {
        {"in plane 1", 70001, {WRITING_PPM, PLANE + "1 of 3", READ_ERROR}},
        {"at the end of plane 1", 80000,
         {WRITING_PPM, PLANE + "1 of 3", PLANE + "2 of 3", READ_ERROR}},
        {"early in plane 2", 80000 + 1001,
         {WRITING_PPM, PLANE + "1 of 3", PLANE + "2 of 3", READ_ERROR}},
        {"late in plane 3", 160000 + 79999,
         {WRITING_PPM, PLANE + "1 of 3", PLANE + "2 of 3", PLANE + "3 of 3", READ_ERROR}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cut = full.substr(0, data_at + c.keep);
        run_result named = run_fitsconv({write_temp_file("cut-cube.fits", cut)});
        EXPECT_EQ(named.status, 1);
        EXPECT_EQ(named.out, "");
        EXPECT_EQ(lines_of(named.err), c.err);
        run_result piped = run_fitsconv({}, cut);
        EXPECT_EQ(piped.status, 1);
        EXPECT_EQ(lines_of(piped.err), c.err);
    }
}
