// Replays the fuzzer's committed inputs (the seed corpus and every kept
// reproducer) through the built fitsconv, each with the command line its
// last three bytes choose, exactly as the fuzz target ran it.  Whatever an input
// holds, the run must end in status 0 with well-formed output, or in
// status 1 with one error line and nothing on standard output.
#include "fuzz_input.h"
#include "files.h"
#include "process.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

static std::vector<fs::path> fuzz_inputs()
{
    std::vector<fs::path> paths;
    for (const char *folder : {"corpus", "findings"}) {
        fs::path dir = fs::path(FITSCONV_FUZZ_DIR) / folder;
        if (!fs::is_directory(dir))
            continue;
        for (const fs::directory_entry &e : fs::directory_iterator(dir))
            if (e.is_regular_file())
                paths.push_back(e.path());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// What is wrong with a PGM/PPM image, or "" when its header and its body
// agree: the body holds exactly cols x rows samples (times three for
// colour), none above maxval.
static std::string pnm_fault(const std::string &image)
{
    std::istringstream in(image);
    std::string magic;
    long cols = -1, rows = -1, maxval = -1;
    in >> magic >> cols >> rows >> maxval;
    if (!in || (magic != "P2" && magic != "P3" && magic != "P5" && magic != "P6"))
        return "no PGM/PPM header";
    if (cols < 1 || rows < 1 || maxval < 1 || maxval > 65535)
        return "header values out of range";
    if (in.get() != '\n')
        return "no newline after maxval";
    const long channels = magic == "P3" || magic == "P6" ? 3 : 1;
    const long samples = cols * rows * channels;
    if (magic == "P5" || magic == "P6") {
        const long width = maxval < 256 ? 1 : 2;
        const long body = (long)image.size() - (long)in.tellg();
        if (body != samples * width)
            return "raw body of " + std::to_string(body) + " bytes, not " +
                   std::to_string(samples * width);
        if (width == 1) {
            for (size_t i = in.tellg(); i < image.size(); i++)
                if ((unsigned char)image[i] > maxval)
                    return "raw sample above maxval";
        } else {
            for (size_t i = in.tellg(); i + 1 < image.size(); i += 2)
                if (((unsigned char)image[i] << 8 | (unsigned char)image[i + 1]) > maxval)
                    return "raw sample above maxval";
        }
        return "";
    }
    long count = 0, value;
    while (in >> value) {
        if (value < 0 || value > maxval)
            return "plain sample out of range";
        count++;
    }
    if (!in.eof() || count != samples)
        return "plain body of " + std::to_string(count) + " samples, not " +
               std::to_string(samples);
    return "";
}

TEST(FuzzCorpus, EveryKeptInputEndsCleanly)
{
    const std::vector<fs::path> inputs = fuzz_inputs();
    // The seed corpus alone has 26 files; an empty folder would make
    // this test pass on nothing.
    ASSERT_GE(inputs.size(), 26u);
    const std::regex range_line("(-?([0-9]+\\.[0-9]{6}|nan|inf)) (-?([0-9]+\\.[0-9]{6}|nan|inf))\n");
    for (const fs::path &path : inputs) {
        SCOPED_TRACE(path.string());
        const std::string bytes = file_bytes(path.string());
        const size_t size = bytes.size();
        const fuzz_command command =
            fuzz_command_for(size > 0 ? (unsigned char)bytes[size - 1] : 0,
                             size > 1 ? (unsigned char)bytes[size - 2] : 0,
                             size > 2 ? (unsigned char)bytes[size - 3] : 0);
        std::vector<std::string> args = command.options;
        if (!command.from_stdin)
            args.push_back(path.string());
        run_result r = run_fitsconv(args, command.from_stdin ? bytes : "");

        std::vector<std::string> err = lines_of(r.err);
        ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.err;
        const size_t progress_lines =
            std::count_if(err.begin(), err.end(), is_progress_line);
        if (r.status == 1) {
            EXPECT_EQ(r.out, "");
            ASSERT_FALSE(err.empty());
            EXPECT_EQ(progress_lines, err.size() - 1) << r.err;
            EXPECT_FALSE(is_progress_line(err.back())) << r.err;
            continue;
        }
        EXPECT_EQ(progress_lines, err.size()) << r.err;
        const bool printmax = std::find(args.begin(), args.end(), "-printmax") != args.end();
        if (printmax)
            EXPECT_TRUE(std::regex_match(r.out, range_line)) << r.out;
        else
            EXPECT_EQ(pnm_fault(r.out), "");
    }
}
