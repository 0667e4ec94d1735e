// Inputs named on the command line that are not regular files (a FIFO,
// /dev/stdin) are read once and held for the passes after the first, as
// standard input is: each converts exactly as the same bytes in a regular
// file do, for every run that reads its input more than once (a scan,
// -percent, zscale, a tile-compressed image, a colour composite).
#include "files.h"
#include "fits_bytes.h"
#include "process.h"
#include "tiled_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Serves bytes to the first reader of the FIFO at path, then "not FITS" to
// every later one until stop is set, so that a run that opened the name
// again would fail ("error reading header") instead of waiting for ever.
static void serve_once(const std::string &path, const std::string &bytes,
                       const std::atomic<bool> *stop)
{
    bool served = false;
    while (!stop->load()) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) {
            usleep(1000);
            continue;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const std::string later = std::string(2880, 'x');
        const std::string &out = served ? later : bytes;
        served = true;
        size_t written = 0;
        while (written < out.size()) {
            const ssize_t w = write(fd, out.data() + written, out.size() - written);
            if (w <= 0)
                break;
            written += (size_t)w;
        }
        close(fd);
        usleep(20000);
    }
}

// Runs fitsconv with options on FIFOs that serve files (one, or three for a
// composite), each once.
static run_result run_on_fifos(const std::vector<std::string> &options,
                               const std::vector<std::string> &files)
{
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> paths;
    std::atomic<bool> stop(false);
    std::vector<std::thread> writers;
    std::vector<std::string> args = options;
    for (size_t i = 0; i < files.size(); i++) {
        const std::string path = temp_dir() + "/stream" + std::to_string(i) + ".fifo";
        unlink(path.c_str());
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
        paths.push_back(path);
        args.push_back(path);
    }
    for (size_t i = 0; i < files.size(); i++)
        writers.emplace_back(serve_once, paths[i], files[i], &stop);
    const run_result r = run_fitsconv(args);
    stop = true;
    for (std::thread &w : writers)
        w.join();
    for (const std::string &p : paths)
        unlink(p.c_str());
    return r;
}

static run_result run_on_files(const std::vector<std::string> &options,
                               const std::vector<std::string> &files)
{
    std::vector<std::string> args = options;
    for (size_t i = 0; i < files.size(); i++)
        args.push_back(write_temp_file("regular" + std::to_string(i) + ".fits", files[i]));
    return run_fitsconv(args);
}

static std::string sky(int bitpix, int cols, int rows, int seed)
{
    std::vector<double> values;
    uint32_t x = (uint32_t)seed;
    for (int i = 0; i < cols * rows; i++) {
        x = x * 1664525u + 1013904223u;
        values.push_back(100 + (i % cols) * 3 + (double)(x >> 26));
    }
    return fits_image(bitpix, {cols, rows}, values);
}

TEST(NamedStreams, AreReadOnceAndConvertAsARegularFileDoes)
{
    const std::string plain = sky(16, 41, 23, 1);
    const std::string floats = sky(-32, 41, 23, 2);
    std::vector<std::pair<std::string, std::string>> inputs = {{"16-bit", plain},
                                                               {"float", floats}};
    if (have_fpack_tools()) {
        inputs.push_back({"RICE .fz", file_bytes(fpack_fixture("stream-r", plain, "-r"))});
        inputs.push_back({"quantized .fz", file_bytes(fpack_fixture("stream-q", floats, "-q 4"))});
    } else if (is_ci_run()) {
        FAIL() << "fpack missing (libcfitsio-bin)";
    }
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"-scanmax"}, {"-percent", "98"}, {"-zscale", "-stretch", "asinh"},
        {"-min", "100", "-max", "200"}, {"-printmax"}};
    for (const auto &input : inputs) {
        for (const auto &options : option_sets) {
            std::string shown;
            for (const std::string &o : options)
                shown += " " + o;
            SCOPED_TRACE(input.first + ", options:" + shown);
            const run_result want = run_on_files(options, {input.second});
            ASSERT_EQ(want.status, 0) << want.err;
            const run_result fifo = run_on_fifos(options, {input.second});
            EXPECT_EQ(fifo.status, want.status) << fifo.err;
            EXPECT_EQ(fifo.out, want.out);
            EXPECT_EQ(fifo.err, want.err);
            std::vector<std::string> args = options;
            args.push_back("/dev/stdin");
            const run_result stdin_named = run_fitsconv(args, input.second);
            EXPECT_EQ(stdin_named.status, want.status) << stdin_named.err;
            EXPECT_EQ(stdin_named.out, want.out);
            EXPECT_EQ(stdin_named.err, want.err);
        }
    }
}

TEST(NamedStreams, ThreeFifosMakeTheCompositeThreeFilesMake)
{
    const std::vector<std::string> files = {sky(16, 17, 9, 3), sky(16, 17, 9, 4),
                                            sky(-32, 17, 9, 5)};
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{}, {"-percent", "99"}, {"-stretch", "lupton"}}) {
        const run_result want = run_on_files(options, files);
        ASSERT_EQ(want.status, 0) << want.err;
        const run_result got = run_on_fifos(options, files);
        EXPECT_EQ(got.status, want.status) << got.err;
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.err, want.err);
    }
}
