// Input read in order that a run holds (a pipe, standard input,
// decompressed data): in memory up to 64 MiB, then in a nameless file in
// TMPDIR, and in memory up to FITSCONV_MAX_HOLD where TMPDIR cannot take
// it.  FITSCONV_HOLD_IN_MEMORY lowers the 64 MiB so that small fixtures
// reach the file; one test holds the real limit.  Whatever the place,
// the output, the messages and the status are those of the file by name,
// and nothing is left in TMPDIR.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// A fresh empty folder under the tests' temporary folder.
std::string fresh_folder(const std::string &name)
{
    const std::string folder = temp_dir() + "/" + name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// An image of 16-bit samples, cols x rows x planes, whose values vary along
// rows and columns (a flipped or reordered read shows).
std::string varied_image(int cols, int rows, int planes)
{
    std::vector<double> values;
    for (int p = 0; p < planes; p++)
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < cols; x++)
                values.push_back((x * 7 + y * 13 + p * 101) % 997 - 300);
    std::vector<int> axes = {cols, rows};
    if (planes > 1)
        axes.push_back(planes);
    return fits_image(16, axes, values);
}

std::string shown(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args)
        s += " " + a;
    return s;
}

const std::string TOO_LARGE = "fitsconv: input too large to hold: TMPDIR cannot take it (";

// A file of 16-bit samples 200 x 150 is 60000 bytes a plane.
const std::vector<std::vector<std::string>> OPTION_SETS = {
    {"-min", "-300", "-max", "700"}, {"-flip"}, {"-percent", "90"},
    {"-zscale", "-stretch", "asinh"}, {"-section", "10:189,5:144", "-bin", "3"},
    {"-image", "2", "-flip"}};

} // namespace

// The file changes nothing: on standard input, plain and gzip-compressed,
// with all held in memory (the default limit) and with the limit at 0, at
// 1000 bytes (the file taking over inside a plane) and at one plane's
// size, every run gives what the file by name gives, and leaves TMPDIR
// empty.  A tile-compressed image read in order is held too: its tiles
// are then read from the file.
TEST(HeldInput, TheFileChangesNothing)
{
    const std::string folder = fresh_folder("held");
    scoped_env tmpdir("TMPDIR", folder);
    const struct {
        const char *name;
        std::string fits;
    } inputs[] = {
        {"one plane", varied_image(200, 150, 1)},
        {"three planes", varied_image(200, 150, 3)},
        {"tile-compressed",
         file_bytes(std::string(FITSCONV_FUZZ_DIR) + "/corpus/tiled-r-tiles-s16.fits.fz")},
    };
    for (const auto &input : inputs) {
        const std::string path = write_temp_file("held-input.fits", input.fits);
        for (const std::vector<std::string> &options : OPTION_SETS) {
            if (input.fits.find("ZIMAGE") != std::string::npos && options[0] == "-section")
                continue;
            SCOPED_TRACE(std::string(input.name) + ", options:" + shown(options));
            std::vector<std::string> by_name = options;
            by_name.push_back(path);
            const run_result want = run_fitsconv(by_name);
            for (const char *limit : {"", "0", "1000", "60000"}) {
                SCOPED_TRACE(std::string("held in memory up to: ") + (*limit ? limit : "64 MiB"));
                scoped_env in_memory("FITSCONV_HOLD_IN_MEMORY", *limit ? limit : "64M");
                for (bool gzipped : {false, true}) {
                    const run_result got =
                        run_fitsconv(options, gzipped ? gzip_member(input.fits) : input.fits);
                    EXPECT_EQ(got.status, want.status) << (gzipped ? "gzip" : "plain");
                    EXPECT_TRUE(got.out == want.out) << (gzipped ? "gzip" : "plain");
                    EXPECT_EQ(got.err, want.err) << (gzipped ? "gzip" : "plain");
                    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a file left in TMPDIR";
                }
            }
        }
    }
}

namespace {

// Runs fitsconv with a fresh tmpfs mounted (with mount options) on folder,
// in a mount namespace of its own: a read-only or a full TMPDIR without
// touching the machine's.  Empty when this machine cannot do it (not
// root, or no unshare).
std::string tmpfs_wrapper(const std::string &folder, const std::string &mount_options)
{
    if (geteuid() != 0 ||
        system(("unshare -m sh -c 'mount -t tmpfs -o " + mount_options + " none " + folder +
                "' >/dev/null 2>&1")
                   .c_str()) != 0)
        return "";
    const std::string script = write_temp_file(
        "mount-tmpfs.sh", "dir=$1; options=$2; shift 2\n"
                          "mount -t tmpfs -o \"$options\" none \"$dir\" || exit 125\n"
                          "exec \"$@\"\n");
    return "unshare -m sh " + script + " " + folder + " " + mount_options;
}

} // namespace

// Where TMPDIR cannot take the held bytes, they stay in memory up to
// FITSCONV_MAX_HOLD: under it the run is the same; past it the run ends
// with the reason TMPDIR refused, nothing on standard output.  A folder
// that is missing, read-only (a tmpfs mounted so as root, a folder of mode
// 0500 otherwise), full (a tmpfs of 64 KiB, as root) or past the file size
// limit (ulimit -f, the run's file growing past 100 KiB: the bytes already
// in the file come back into memory).
TEST(HeldInput, WhereTmpdirCannotTakeItMemoryHoldsUpToTheMaximum)
{
    if (getenv("FITSCONV_TEST_WRAPPER") != nullptr)
        GTEST_SKIP() << "the runs here need a wrapper of their own";
    const std::string folder = fresh_folder("held-refused");
    const std::string read_only = fresh_folder("held-read-only");
    // Three planes of 60000 bytes: 180000 bytes held.
    const std::string fits = varied_image(200, 150, 3);
    const std::string path = write_temp_file("held-refused.fits", fits);
    const std::vector<std::string> options = {"-percent", "95"};
    std::vector<std::string> by_name = options;
    by_name.push_back(path);
    const run_result want = run_fitsconv(by_name);
    ASSERT_EQ(want.status, 0) << want.err;

    const bool root = geteuid() == 0;
    if (!root)
        std::filesystem::permissions(read_only, std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_exec);
    struct place {
        const char *name;
        std::string tmpdir;
        std::string wrapper;   // empty: none
        rlim_t size_limit;     // 0: none
        const char *reason;
    };
    std::vector<place> places = {
        {"TMPDIR names no folder", folder + "/missing", "", 0, "No such file or directory"},
        {"a file size limit of 100 KiB", folder, "", 100 << 10, "File too large"},
    };
    if (!root) {
        places.push_back({"TMPDIR of mode 0500", read_only, "", 0, "Permission denied"});
    } else {
        const std::string ro = tmpfs_wrapper(read_only, "ro");
        const std::string full = tmpfs_wrapper(read_only, "size=64k");
        if (!ro.empty()) {
            places.push_back({"a read-only TMPDIR", read_only, ro, 0, "Read-only file system"});
            places.push_back({"a full TMPDIR", read_only, full, 0, "No space left on device"});
        } else {
            std::cout << "no read-only or full TMPDIR is tried: this root cannot mount a tmpfs "
                         "in a namespace of its own\n";
        }
    }
    scoped_env in_memory("FITSCONV_HOLD_IN_MEMORY", "1000");
    struct rlimit unlimited;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    for (const place &p : places) {
        SCOPED_TRACE(p.name);
        scoped_env tmpdir("TMPDIR", p.tmpdir);
        for (const char *max_hold : {"179999", "180000", "1G"}) {
            SCOPED_TRACE(std::string("FITSCONV_MAX_HOLD=") + max_hold);
            scoped_env max("FITSCONV_MAX_HOLD", max_hold);
            std::unique_ptr<scoped_env> wrapper;
            if (!p.wrapper.empty())
                wrapper.reset(new scoped_env("FITSCONV_TEST_WRAPPER", p.wrapper));
            struct rlimit limited = unlimited;
            if (p.size_limit > 0)
                limited.rlim_cur = p.size_limit;
            // Only the child writes a file while the limit stands.
            setrlimit(RLIMIT_FSIZE, &limited);
            const run_result got = run_fitsconv(options, fits);
            setrlimit(RLIMIT_FSIZE, &unlimited);
            wrapper.reset();
            if (std::string(max_hold) == "179999") {
                EXPECT_EQ(got.status, 1);
                EXPECT_EQ(got.out, "");
                EXPECT_EQ(lines_of(got.err),
                          (std::vector<std::string>{SCANNING, TOO_LARGE + p.reason + ")"}));
            } else {
                EXPECT_EQ(got.status, 0);
                EXPECT_TRUE(got.out == want.out);
                EXPECT_EQ(got.err, want.err);
            }
            EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a file left in TMPDIR";
        }
    }
    std::filesystem::permissions(read_only, std::filesystem::perms::owner_all);
}

// The limit itself: a pipe of an 8-bit image of 64 MiB - 1, 64 MiB and
// 64 MiB + 1 bytes, converted without a scan (so held whole before it is
// written), with no TMPDIR and FITSCONV_MAX_HOLD at 0: the first two stay
// in memory and convert; the third needs the file and ends.  With TMPDIR,
// the third converts, and while it writes its image, TMPDIR holds no file
// (the held bytes are in a file without a name).
TEST(HeldInput, SixtyFourMiBAreHeldInMemoryAndOneByteMoreGoesToTheFile)
{
    const std::string folder = fresh_folder("held-limit");
    const struct {
        int cols, rows; // cols x rows bytes
        bool fits_in_memory;
    } sizes[] = {
        {8191, 8193, true},  // 2^26 - 1 = 8191 x 8193
        {8192, 8192, true},  // 2^26
        {8065, 8321, false}, // 2^26 + 1 = 8065 x 8321
    };
    // Binned by 64, so that the output is small.
    const std::vector<std::string> options = {"-min", "0", "-max", "255", "-bin", "64"};
    for (const auto &size : sizes) {
        SCOPED_TRACE(std::to_string(size.cols) + " x " + std::to_string(size.rows));
        std::string fits = image_header(8, {size.cols, size.rows});
        std::string data((size_t)size.cols * size.rows, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (char)(i % 251);
        fits += pad_block(data);
        data.clear();
        {
            scoped_env tmpdir("TMPDIR", folder + "/missing");
            scoped_env max("FITSCONV_MAX_HOLD", "0");
            const run_result r = run_fitsconv(options, fits);
            if (size.fits_in_memory) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(lines_of(r.err), std::vector<std::string>{WRITING_PGM});
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(lines_of(r.err),
                          (std::vector<std::string>{WRITING_PGM,
                                                    TOO_LARGE + "No such file or directory)"}));
            }
        }
        if (!size.fits_in_memory) {
            const std::string path = write_temp_file("held-limit.fits", fits);
            std::vector<std::string> by_name = options;
            by_name.push_back(path);
            const run_result want = run_fitsconv(by_name);
            scoped_env tmpdir("TMPDIR", folder);
            run_options spilled;
            spilled.stdin_bytes = fits;
            bool empty_while_held = false;
            spilled.when_output_begins = [&] {
                empty_while_held = std::filesystem::is_empty(folder);
            };
            const run_result got = run_fitsconv(options, spilled);
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_TRUE(got.out == want.out);
            EXPECT_EQ(got.err, want.err);
            EXPECT_TRUE(empty_while_held) << "a file in TMPDIR while the run held its input";
            EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a file left in TMPDIR";
        }
    }
}

// The holding limits are counts of bytes, with K, M or G after them or
// not; anything else ends every run with an error naming the variable.
TEST(HeldInput, AnInvalidLimitIsRefusedByName)
{
    const std::string path = write_temp_file("held-limits.fits", varied_image(4, 3, 1));
    for (const char *name : {"FITSCONV_MAX_HOLD", "FITSCONV_HOLD_IN_MEMORY"}) {
        for (const char *value : {"", "x", "12x", "K", "-1", "1.5G", "1MB", " 1", "18446744073709551616",
                                  "17179869184G"}) {
            SCOPED_TRACE(std::string(name) + "='" + value + "'");
            scoped_env env(name, value);
            const run_result r = run_fitsconv({path});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(lines_of(r.err),
                      std::vector<std::string>{std::string("fitsconv: ") + name +
                                               " must be a number of bytes, with K, M or G "
                                               "after it or not: '" +
                                               value + "'"});
        }
        for (const char *value : {"0", "123", "2k", "64M", "1G", "17179869183G"}) {
            SCOPED_TRACE(std::string(name) + "='" + value + "'");
            scoped_env env(name, value);
            const run_result r = run_fitsconv({path});
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
}
