// cfitsio is loaded when a run first meets a tile-compressed image, never
// by a run on a plain file: the dynamic loader's own trace of what it
// loads shows which runs load it.  A cfitsio that cannot be loaded ends a
// run on a .fz with one line and nothing written.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"
#include "tiled_fixtures.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

// Runs fitsconv with one variable set in its environment (and unset again
// after).
static run_result run_with_env(const char *name, const std::string &value,
                               const std::vector<std::string> &args)
{
    setenv(name, value.c_str(), 1);
    const run_result r = run_fitsconv(args);
    unsetenv(name);
    return r;
}

// Every library the dynamic loader was asked for in a run of fitsconv on
// path (its LD_DEBUG=libs trace, written into a folder of its own).
static std::string libraries_loaded(const std::string &path, const std::string &name)
{
    const std::string folder = temp_dir() + "/trace-" + name;
    EXPECT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    setenv("LD_DEBUG_OUTPUT", (folder + "/trace").c_str(), 1);
    const run_result r = run_with_env("LD_DEBUG", "libs", {"-quiet", path});
    unsetenv("LD_DEBUG_OUTPUT");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out, "");
    std::string trace;
    DIR *dir = opendir(folder.c_str());
    EXPECT_NE(dir, nullptr);
    if (dir == nullptr)
        return trace;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            trace += file_bytes(folder + "/" + entry->d_name);
    }
    closedir(dir);
    return trace;
}

static std::string gray_image()
{
    std::vector<double> values;
    for (int i = 0; i < 24 * 16; i++)
        values.push_back(1000 + i % 37);
    return fits_image(16, {24, 16}, values);
}

TEST(CfitsioLoading, OnlyARunOnATileCompressedImageLoadsIt)
{
    REQUIRE_FPACK_TOOLS();
    const std::string plain = write_temp_file("plain.fits", gray_image());
    const std::string fz = fpack_fixture("loaded", gray_image(), "-r");

    const std::string plain_trace = libraries_loaded(plain, "plain");
    EXPECT_NE(plain_trace.find("libz"), std::string::npos) << "no trace:\n" << plain_trace;
    EXPECT_EQ(plain_trace.find("cfitsio"), std::string::npos) << plain_trace;

    EXPECT_NE(libraries_loaded(fz, "fz").find("libcfitsio.so"), std::string::npos);
}

TEST(CfitsioLoading, ACfitsioThatCannotBeLoadedEndsTheRunWithOneLine)
{
    REQUIRE_FPACK_TOOLS();
    const std::string fz = fpack_fixture("unloadable", gray_image(), "-r");
    const std::string plain = write_temp_file("plain-2.fits", gray_image());
    const run_result plain_run = run_fitsconv({plain});
    ASSERT_EQ(plain_run.status, 0);

    // Found first on LD_LIBRARY_PATH under cfitsio's soname: a file that is
    // no library, and a library (zlib, which this program has loaded) that
    // is not cfitsio.
    Dl_info zlib;
    ASSERT_NE(dladdr((void *)&zlibVersion, &zlib), 0);
    struct stand_in {
        const char *name;
        std::string bytes;
        const char *says;
    };
    const stand_in stand_ins[] = {
        {"not a library", "not a shared object\n", "cannot load cfitsio: "},
        {"zlib", file_bytes(zlib.dli_fname), "undefined symbol: ffcmsg"},
    };
    int number = 0;
    for (const stand_in &s : stand_ins) {
        SCOPED_TRACE(s.name);
        const std::string folder = temp_dir() + "/lib-" + std::to_string(number++);
        ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
        {
            std::ofstream out(folder + "/libcfitsio.so.10", std::ios::binary);
            out << s.bytes;
        }
        const run_result r = run_with_env("LD_LIBRARY_PATH", folder, {fz});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        const std::string last = lines.back();
        EXPECT_EQ(last.rfind("fitsconv: error reading compressed image: cannot load cfitsio: ", 0), 0u)
            << last;
        EXPECT_NE(last.find(s.says), std::string::npos) << last;
        for (size_t i = 0; i + 1 < lines.size(); i++)
            EXPECT_TRUE(is_progress_line(lines[i])) << lines[i];

        // A plain file is converted as before: cfitsio is never looked for.
        const run_result p = run_with_env("LD_LIBRARY_PATH", folder, {plain});
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, plain_run.out);
    }
}
