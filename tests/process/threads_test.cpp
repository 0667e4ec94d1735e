// The run on several threads is the run on one: the same bytes on standard
// output, the same lines on standard error and the same status, whatever
// -threads or FITSCONV_THREADS says, including when parts of the work fail
// (the first failure in file order is the one reported).  Small bands
// (FITSCONV_BAND_BYTES) make small fixtures many parts.  The comparison on
// random files with every option set is threads_test.sh.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"
#include "tiled_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const int THREAD_COUNTS[] = {1, 2, 3, 8};

// cols x rows x planes samples that vary along rows, columns and planes,
// with a few bright pixels and, for floats, NaN.
std::string varied_fits(int bitpix, int cols, int rows, int planes)
{
    std::vector<double> values;
    uint32_t x = 777;
    for (int p = 0; p < planes; p++)
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) {
                x = x * 1664525u + 1013904223u;
                double v = 100 + 5 * r + 3 * c + 50 * p + (double)(x >> 26);
                if ((x >> 9) % 89 == 0)
                    v += 2000;
                if (bitpix < 0 && (x >> 13) % 61 == 0)
                    v = NAN;
                values.push_back(v);
            }
    std::vector<int> axes = {cols, rows};
    if (planes > 1)
        axes.push_back(planes);
    return fits_image(bitpix, axes, values);
}

std::string threads_arg(int n)
{
    return std::to_string(n);
}

// Runs args on every thread count and checks each run against the one on
// one thread.  Returns the run on one thread.
run_result same_on_every_thread_count(const std::vector<std::string> &args,
                                      const std::string &stdin_bytes = "")
{
    std::vector<std::string> one = {"-threads", "1"};
    one.insert(one.end(), args.begin(), args.end());
    const run_result base = run_fitsconv(one, stdin_bytes);
    for (int n : THREAD_COUNTS) {
        SCOPED_TRACE("threads " + threads_arg(n));
        std::vector<std::string> many = {"-th", threads_arg(n)};
        many.insert(many.end(), args.begin(), args.end());
        const run_result r = run_fitsconv(many, stdin_bytes);
        EXPECT_EQ(r.status, base.status);
        EXPECT_TRUE(r.out == base.out) << "standard output differs: " << r.out.size()
                                       << " bytes against " << base.out.size();
        EXPECT_EQ(r.err, base.err);
    }
    return base;
}

TEST(Threads, ThreadCountsOutsideOneTo1024AreRefused)
{
    const std::string file = write_temp_file("threads-count.fits", varied_fits(16, 5, 4, 1));
    // The option: a usage error, nothing written.
    for (const char *value : {"0", "1025", "-1", "x", "2.5", "", "4x", "99999999999"}) {
        SCOPED_TRACE(value);
        const run_result r = run_fitsconv({"-threads", value, file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, USAGE + "\n");
    }
    EXPECT_EQ(run_fitsconv({"-threads"}).err, USAGE + "\n");
    // Accepted at both ends, and from -th on.
    const std::string expected = run_fitsconv({file}).out;
    ASSERT_FALSE(expected.empty());
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-threads", "1", file}, {"--th", "1024", file},
          {"-thr", "+3", file}}) {
        const run_result r = run_fitsconv(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
    }
    // The variable: one line naming it, unless -threads is given.
    for (const char *value : {"0", "1025", "many", ""}) {
        SCOPED_TRACE(value);
        scoped_env threads("FITSCONV_THREADS", value);
        const run_result r = run_fitsconv({file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("fitsconv: FITSCONV_THREADS must be a whole number from 1 "
                                     "to 1024: '") + value + "'\n");
        const run_result given = run_fitsconv({"-threads", "2", file});
        EXPECT_EQ(given.status, 0) << given.err;
        EXPECT_EQ(given.out, expected);
    }
    scoped_env threads("FITSCONV_THREADS", "3");
    EXPECT_EQ(run_fitsconv({file}).out, expected);
}

// Every kind of sample and of output, read every way the rows can be
// read, on every thread count.
TEST(Threads, EveryWayOfReadingGivesTheSameRunOnAnyNumberOfThreads)
{
    scoped_env bands("FITSCONV_BAND_BYTES", "700");
    const struct {
        const char *name;
        std::string fits;
        std::vector<std::string> args;
    } cases[] = {
        {"16-bit, scanned", varied_fits(16, 61, 47, 1), {}},
        {"float, range given, flipped", varied_fits(-32, 33, 71, 1),
         {"-min", "100", "-max", "900", "-flip"}},
        {"double, -percent", varied_fits(-64, 29, 40, 1), {"-percent", "98"}},
        {"8-bit cube as colour, plain", varied_fits(8, 23, 31, 3), {"-noraw"}},
        {"32-bit cube, one plane", varied_fits(32, 40, 30, 4), {"-image", "3", "-stretch", "sqrt"}},
        {"16-bit, PNG", varied_fits(16, 45, 50, 1), {"-png", "-depth", "16"}},
        {"16-bit, section and bin", varied_fits(16, 64, 64, 1),
         {"-section", "3:60,5:64", "-bin", "2"}},
        {"float cube, zscale", varied_fits(-32, 40, 40, 3), {"-zscale", "-invert"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_temp_file("threads-ways.fits", c.fits);
        std::vector<std::string> named = c.args;
        named.push_back(path);
        const run_result base = same_on_every_thread_count(named);
        EXPECT_EQ(base.status, 0) << base.err;
        EXPECT_FALSE(base.out.empty());
        // Standard input is held, in memory and past 4 KiB in the
        // temporary file, and read from there by every thread.
        for (const char *in_memory : {"64M", "4K"}) {
            SCOPED_TRACE(in_memory);
            scoped_env hold("FITSCONV_HOLD_IN_MEMORY", in_memory);
            const run_result piped = same_on_every_thread_count(c.args, c.fits);
            EXPECT_EQ(piped.status, 0);
            EXPECT_TRUE(piped.out == base.out);
        }
    }
}

// Tile-compressed images, decoded on every thread through handles of their
// own: by name, and held from standard input in memory or in the file.
TEST(Threads, TileCompressedImagesGiveTheSameRunOnAnyNumberOfThreads)
{
    REQUIRE_FPACK_TOOLS();
    scoped_env bands("FITSCONV_BAND_BYTES", "1K");
    const struct {
        const char *name;
        std::string fits;
        const char *flags;
        std::vector<std::string> args;
    } cases[] = {
        {"16-bit, Rice", varied_fits(16, 90, 120, 1), "-r", {}},
        {"dithered float", varied_fits(-32, 70, 90, 1), "-q 4", {"-zscale"}},
        {"colour cube, HCOMPRESS tiles", varied_fits(16, 64, 64, 3), "-h -t 16,16",
         {"-min", "0", "-max", "3000"}},
        {"16-bit, GZIP tiles, section", varied_fits(16, 100, 80, 1), "-g -t 30,20",
         {"-section", "7:93,11:70", "-flip"}},
    };
    int number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fz = fpack_fixture("threads" + std::to_string(number++), c.fits, c.flags);
        std::vector<std::string> named = c.args;
        named.push_back(fz);
        const run_result base = same_on_every_thread_count(named);
        EXPECT_EQ(base.status, 0) << base.err;
        EXPECT_FALSE(base.out.empty());
        for (const char *in_memory : {"64M", "4K"}) {
            SCOPED_TRACE(in_memory);
            scoped_env hold("FITSCONV_HOLD_IN_MEMORY", in_memory);
            const run_result piped = same_on_every_thread_count(c.args, file_bytes(fz));
            EXPECT_EQ(piped.status, 0);
            EXPECT_TRUE(piped.out == base.out);
        }
    }
}

// Two damaged tiles far apart, in parts that different threads decode:
// whichever thread meets its tile first, the run reports the first in file
// order, as one thread does, and writes nothing.
TEST(Threads, TheFirstFailureInFileOrderIsTheOneReported)
{
    REQUIRE_FPACK_TOOLS();
    scoped_env bands("FITSCONV_BAND_BYTES", "2K");
    const int cols = 200, rows = 600;
    std::string fz =
        file_bytes(fpack_fixture("threads-damaged", varied_fits(16, cols, rows, 1), "-r"));
    // The table follows the empty primary (one block) and the table's
    // header; row k - 1 of it, two 32-bit numbers, describes tile k (one
    // image row), its first number the tile's length.
    const size_t end_card = fz.find(fits_card("END"), 2880);
    ASSERT_NE(end_card, std::string::npos);
    const size_t table = (end_card / 2880 + 1) * 2880;
    for (int tile : {150, 520})
        fz.replace(table + (size_t)(tile - 1) * 8, 4, std::string("\0\0\0\2", 4));
    const std::string path = write_temp_file("threads-damaged.fz", fz);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{path}, {"-min", "0", "-max", "4000", path},
          {"-percent", "99", path}}) {
        SCOPED_TRACE(args.front());
        // Several runs, as the threads meet the tiles in their own order.
        for (int round = 0; round < 3; round++) {
            const run_result r = same_on_every_thread_count(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            const std::vector<std::string> lines = lines_of(r.err);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "fitsconv: error reading compressed image: tile 150 is "
                                    "damaged: its Rice code runs past its end");
        }
    }
}

// Under a low limit of open files (the decoded planes' file refused, a
// part that fails on a worker), a pass given up is made again on one
// thread, and what the other workers had counted is not counted twice.  Whatever the limit, a run that succeeds gives the range and the
// image of one thread.
TEST(Threads, APassGivenUpOnAWorkerIsMadeAgainWholeOnOneThread)
{
    REQUIRE_FPACK_TOOLS();
    // The sanitizers' runtime needs descriptors of its own (a pipe to test
    // whether memory can be read), and under so low a limit it reports
    // faults that are not there.
    if (built_with_address_sanitizer())
        GTEST_SKIP() << "the sanitizers need descriptors the limit takes away";
    if (system("command -v prlimit >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "prlimit is not installed";
    scoped_env bands("FITSCONV_BAND_BYTES", "1K");
    const std::string fz = fpack_fixture("threads-limit", varied_fits(16, 90, 120, 1), "-r");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-percent", "99", "-printmax", fz},
          {"-percent", "2,97", fz},
          {"-zscale", fz},
          {fz}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> one = {"-threads", "1"};
        one.insert(one.end(), args.begin(), args.end());
        const run_result base = run_fitsconv(one);
        ASSERT_EQ(base.status, 0) << base.err;
        int succeeded = 0;
        for (int files = 5; files <= 16; files++) {
            SCOPED_TRACE(files);
            const std::string limit = std::to_string(files);
            scoped_env wrapper("FITSCONV_TEST_WRAPPER",
                               "prlimit --nofile=" + limit + ":" + limit + " --");
            std::vector<std::string> many = {"-threads", "4"};
            many.insert(many.end(), args.begin(), args.end());
            const run_result r = run_fitsconv(many);
            if (r.status != 0)
                continue;
            succeeded++;
            EXPECT_TRUE(r.out == base.out) << r.out.substr(0, 200);
            EXPECT_EQ(r.err, base.err);
        }
        EXPECT_GE(succeeded, 3);
    }
}

} // namespace
