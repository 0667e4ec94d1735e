// Input made to take memory without bound, run as a process: a header whose
// END card never comes, a file of a few kilobytes that decompresses to
// gigabytes, and memory that runs out.  Each run ends with one error line
// (after whatever progress messages came before it), exit status 1 and
// nothing on standard output, never with an abort.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"
#include "tiled_fixtures.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>
#include <utility>

// The blocks a header is read for its END card: 288 MB.
static const long long HEADER_BLOCKS_MAX = 100000;
static const long long BLOCK = 2880;

// A file in the test's folder of size bytes, zero but for the pieces at
// their offsets: sparse, so its zeros take no disk.
static std::string sparse_file(const std::string &name, long long size,
                               const std::vector<std::pair<long long, std::string>> &pieces)
{
    const std::string path = write_temp_file(name, "");
    const int fd = open(path.c_str(), O_WRONLY);
    bool done = fd >= 0 && ftruncate(fd, (off_t)size) == 0;
    for (const auto &piece : pieces)
        done = done && pwrite(fd, piece.second.data(), piece.second.size(),
                              (off_t)piece.first) == (ssize_t)piece.second.size();
    if (fd >= 0)
        close(fd);
    if (!done)
        throw std::runtime_error("cannot make " + path);
    return path;
}

// Whether fitsconv runs on its own, so that the peak memory measured and
// the limit set are its own (not valgrind's, say).
static bool runs_unwrapped()
{
    return getenv("FITSCONV_TEST_WRAPPER") == nullptr;
}

// An empty primary, then a table's first card and zeros past the bound,
// gzip'd.
static std::string table_without_end()
{
    const std::string table =
        header_bytes({fits_card("SIMPLE", "T"), fits_card("BITPIX", "8"), fits_card("NAXIS", "0")}) +
        fits_card("XTENSION= 'BINTABLE'");
    return gzip_member_then_zeros(table, HEADER_BLOCKS_MAX * BLOCK);
}

TEST(MemoryLimits, AHeaderWithoutEndIsReadForAtMost288MBInFixedMemory)
{
    const std::string simple = fits_card("SIMPLE", "T");
    // The rest of a header, to put after the zeros, and its data.
    const std::string rest =
        header_bytes(range_cards("0", "255",
                                 {fits_card("BITPIX", "8"), fits_card("NAXIS", "2"),
                                  fits_card("NAXIS1", "2"), fits_card("NAXIS2", "1")})) +
        pad_block(encode_samples(8, {7, 9}));
    // The END card in the last block read converts; one block later, the
    // header is refused as one with no END, however much input follows.
    const long long last = (HEADER_BLOCKS_MAX - 1) * BLOCK;
    const long long past = HEADER_BLOCKS_MAX * BLOCK;
    const std::string in_last =
        sparse_file("end-last.fits", last + (long long)rest.size(), {{0, simple}, {last, rest}});
    const std::string after =
        sparse_file("end-after.fits", past + (long long)rest.size(), {{0, simple}, {past, rest}});
    const std::string never = sparse_file("no-end.fits", 3000000000LL, {{0, simple}});
    run_result r = run_fitsconv({in_last});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("P5\n2 1\n255\n\x07\x09", 13));
    EXPECT_EQ(lines_of(r.err), std::vector<std::string>{WRITING_PGM});

    // One card then zeros past the bound, gzip'd: a few hundred kilobytes,
    // read by name and from a pipe.
    const std::string gzipped = gzip_member_then_zeros(simple, past + 10 * BLOCK);
    const std::string gz = write_temp_file("no-end.fits.gz", gzipped);
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string stdin_bytes;
    } refused[] = {
        {"END one block after the bound", {after}, ""},
        {"no END in 3 GB of zeros", {never}, ""},
        {"gzip'd zeros past the bound, by name", {gz}, ""},
        {"gzip'd zeros past the bound, on standard input", {}, gzipped},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        r = run_fitsconv(c.args, c.stdin_bytes);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines_of(r.err), std::vector<std::string>{HEADER_ERROR});
        // A header kept as text would take the 288 MB it read.
        if (runs_unwrapped()) {
            EXPECT_LT(r.peak_kib, 64 * 1024);
        }
    }
}

static const char WRAPPED_SKIP[] = "the limit would hold the wrapper, not fitsconv";
static const char ASAN_SKIP[] =
    "AddressSanitizer reserves terabytes of address space, so no limit of "
    "virtual memory lets fitsconv start, and its operator new reports a "
    "failed allocation itself";

// What operator new cannot find ends the run as every other allocation
// does.  The header of a table read from a pipe is kept whole (it may be a
// tile-compressed image's, which is handed on): one without END fails as
// its text grows from 128 MiB to 256 MiB under a limit of 256 MiB.
TEST(MemoryLimits, MemoryOperatorNewCannotFindIsOneErrorLine)
{
    if (built_with_address_sanitizer())
        GTEST_SKIP() << ASAN_SKIP;
    if (!runs_unwrapped())
        GTEST_SKIP() << WRAPPED_SKIP;
    const run_result r = run_fitsconv({"-hdu", "1"}, table_without_end(), nullptr, 256ULL << 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err), std::vector<std::string>{"fitsconv: out of memory"});
}

// A bzip2 file of a few kilobytes whose header declares 65536 x 65536
// 16-bit samples and their range, then 2 GB of zeros: input read in order
// is held before it is converted, past 64 MiB in a file in TMPDIR; where
// TMPDIR names no folder it stays in memory, so under a limit of memory the
// run must end with "out of memory", cleanly, once the limit is reached.
TEST(MemoryLimits, ABzip2BombEndsWithOutOfMemory)
{
    if (built_with_address_sanitizer())
        GTEST_SKIP() << ASAN_SKIP;
    if (!runs_unwrapped())
        GTEST_SKIP() << WRAPPED_SKIP;
    // Streams one after another read as one: a stream of 5 MiB of zeros,
    // compressed once (bzip2 sorts a block of zeros slowly), repeated.
    const std::string zeros = bzip2_stream(std::string(5 << 20, '\0'), 1);
    std::string bomb = bzip2_stream(image_header(16, {65536, 65536},
                                                 range_cards("0", "1000")),
                                    1);
    for (int i = 0; i < 400; i++)
        bomb += zeros;
    ASSERT_LT(bomb.size(), 40000u);
    const std::string path = write_temp_file("bomb.fits.bz2", bomb);
    const char *tmpdir_before = getenv("TMPDIR");
    const std::string saved = tmpdir_before != nullptr ? tmpdir_before : "";
    setenv("TMPDIR", (temp_dir() + "/no-such-folder").c_str(), 1);
    for (bool from_stdin : {false, true}) {
        SCOPED_TRACE(from_stdin ? "on standard input" : "by name");
        // 256 MiB: the held data's growth from 128 MiB to 256 MiB fails.
        run_result r = from_stdin ? run_fitsconv({}, bomb, nullptr, 256ULL << 20)
                                  : run_fitsconv({path}, "", nullptr, 256ULL << 20);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines[0], WRITING_PGM);
        EXPECT_EQ(lines[1].rfind("fitsconv: out of memory", 0), 0u) << lines[1];
    }
    if (tmpdir_before != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// A tile-compressed image on standard input is held in memory as its data
// arrives: a table whose header claims a heap of 100 GB, in a file of a few
// kilobytes whose tiles all lie in what it holds, converts under a limit of
// memory as the file with its true heap does.
TEST(MemoryLimits, ATableOnStandardInputTakesTheMemoryItsDataTakes)
{
    if (built_with_address_sanitizer())
        GTEST_SKIP() << ASAN_SKIP;
    if (!runs_unwrapped())
        GTEST_SKIP() << WRAPPED_SKIP;
    const std::string fz =
        file_bytes(std::string(FITSCONV_FUZZ_DIR) + "/corpus/tiled-r-s16.fits.fz");
    std::string claimed = fz;
    const size_t at = claimed.find("PCOUNT  = ");
    ASSERT_NE(at, std::string::npos);
    claimed.replace(at, 30, "PCOUNT  =         100000000000");
    const std::vector<std::string> args = {"-min", "0", "-max", "100"};
    const run_result want = run_fitsconv(args, fz);
    const run_result got = run_fitsconv(args, claimed, nullptr, 256ULL << 20);
    ASSERT_EQ(want.status, 0) << want.err;
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == want.out);
    EXPECT_EQ(got.err, want.err);
}
