// Tile-compressed images converted as a whole: for every option, fitsconv
// on a .fz file made by fpack gives the image and status it gives on the
// same file uncompressed by funpack, and the messages it gives on the file
// uncompressed by imcopy (which keeps the image in HDU 1 behind an empty
// primary, as the .fz has it, where funpack puts it back in the primary).
// imcopy does not restore the null pixels of a quantized float image (it
// writes numbers where funpack writes NaN), so only integer images are
// held to imcopy's image too.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"
#include "tiled_fixtures.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>

// cols x rows x planes samples with a sky, a gradient, a few bright pixels
// and, for floats, NaN; integers can have BLANK samples.
static std::string sky_image(int bitpix, int cols, int rows, int planes, bool blank)
{
    std::vector<double> values;
    uint32_t x = 12345;
    for (int p = 0; p < planes; p++) {
        for (int r = 0; r < rows; r++) {
            for (int c = 0; c < cols; c++) {
                x = x * 1664525u + 1013904223u;
                double v = 200 + 3 * r + 2 * c + 40 * p + (double)(x >> 24) / 16;
                if ((x >> 8) % 97 == 0)
                    v += 3000;
                if (bitpix < 0) {
                    v = v / 7 + 0.001 * (double)((x >> 4) % 1000);
                    if ((x >> 12) % 53 == 0)
                        v = NAN;
                } else if (blank && (x >> 12) % 41 == 0) {
                    v = -99;
                }
                values.push_back(bitpix == 8 ? fmod(v, 200) : v);
            }
        }
    }
    std::vector<int> axes = {cols, rows};
    if (planes > 1)
        axes.push_back(planes);
    std::vector<std::string> extra;
    if (blank)
        extra.push_back(fits_card("BLANK", "-99"));
    return fits_image(bitpix, axes, values, extra);
}

TEST(TiledProcess, EveryOptionGivesWhatTheUncompressedImageGives)
{
    REQUIRE_FPACK_TOOLS();
    const struct {
        const char *name;
        std::string fits;
        std::vector<std::string> flags;
        bool cube;
        bool nulls; // quantized floats with NaN
    } images[] = {
        {"16-bit", sky_image(16, 41, 23, 1, false),
         {"-r", "-g1", "-g2", "-h", "-h -s 4", "-t 16,16"}, false, false},
        {"16-bit with BLANK", sky_image(16, 41, 23, 1, true), {"-r", "-g2", "-h"}, false, false},
        {"32-bit with BLANK", sky_image(32, 33, 17, 1, true), {"-r", "-g1"}, false, false},
        {"8-bit for PLIO", sky_image(8, 30, 20, 1, false), {"-p", "-r"}, false, false},
        {"three 16-bit planes", sky_image(16, 25, 14, 3, false), {"-r", "-h", "-t 16,16"}, true,
         false},
        // Not with tiles narrower than the image: funpack then writes a
        // float tile holding a null pixel with its rows out of order
        // (the unit tests of the reader hold those tiles to imcopy).
        {"float with NaN", sky_image(-32, 37, 29, 1, false),
         {"-q 4", "-qz 4", "-q0 4", "-g2 -q 0"}, false, true},
        {"double", sky_image(-64, 21, 13, 1, false), {"-q 4", "-g -q 0"}, false, true},
    };
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"-flip"}, {"-noraw", "-depth", "8"}, {"-percent", "98"}, {"-printmax"},
        {"-scanmax", "-depth", "16"}, {"-min", "210", "-max", "400"}};
    int number = 0;
    for (const auto &image : images) {
        for (const std::string &flags : image.flags) {
            SCOPED_TRACE(std::string(image.name) + ", fpack " + flags);
            const std::string fz =
                fpack_fixture("proc" + std::to_string(number++), image.fits, flags);
            const std::string copied = imcopy_file(fz);
            const std::string unpacked = funpack_file(fz);
            std::vector<std::vector<std::string>> sets = option_sets;
            if (image.cube)
                sets.push_back({"-image", "2", "-flip"});
            for (const std::vector<std::string> &options : sets) {
                std::string shown;
                for (const std::string &o : options)
                    shown += " " + o;
                SCOPED_TRACE("options:" + shown);
                std::vector<std::string> args = options;
                args.push_back(fz);
                const run_result got = run_fitsconv(args);
                args.back() = copied;
                const run_result from_imcopy = run_fitsconv(args);
                args.back() = unpacked;
                const run_result from_funpack = run_fitsconv(args);
                EXPECT_EQ(from_funpack.status, 0);
                EXPECT_EQ(got.status, from_funpack.status);
                EXPECT_TRUE(got.out == from_funpack.out);
                EXPECT_EQ(got.err, from_imcopy.err);
                if (!image.nulls) {
                    EXPECT_TRUE(got.out == from_imcopy.out);
                }
            }
            // Standard input, with the range given: the .fz is read into
            // memory whole, and compressed as a whole by gzip it still is.
            const std::vector<std::string> ranged = {"-min", "0", "-max", "500"};
            const run_result plain = run_fitsconv(ranged, file_bytes(unpacked));
            EXPECT_EQ(plain.status, 0);
            for (const std::string &input : {file_bytes(fz), gzip_member(file_bytes(fz))}) {
                const run_result piped = run_fitsconv(ranged, input);
                EXPECT_EQ(piped.status, plain.status);
                EXPECT_TRUE(piped.out == plain.out);
            }
        }
    }
}

TEST(TiledProcess, ADamagedTileEndsWithOneErrorLineAndNothingWritten)
{
    REQUIRE_FPACK_TOOLS();
    // The second image is taller than a band of the conversion, so with the
    // range given its first rows could be written before its last tile is
    // read: the tiles are all checked first.
    const struct {
        std::string image;
        const char *flags;
        bool cut_last; // the last tile cut to 2 bytes, rather than its bytes overwritten
    } images[] = {{sky_image(16, 41, 23, 1, false), "-g2", false},
                  {sky_image(16, 41, 23, 1, false), "-r", false},
                  {sky_image(16, 200, 1000, 1, false), "-r", true}};
    for (const auto &image : images) {
        const char *flags = image.flags;
        SCOPED_TRACE(flags);
        SCOPED_TRACE(image.image.size());
        std::string fz = file_bytes(
            fpack_fixture(std::string("damaged") + flags, image.image, flags));
        if (image.cut_last) {
            // The table follows the empty primary (one block) and the
            // table's header; its last row's first four bytes are the last
            // tile's length.
            const size_t end_card = fz.find(fits_card("END"), 2880);
            ASSERT_NE(end_card, std::string::npos);
            const size_t table = (end_card / 2880 + 1) * 2880;
            const size_t last_row = table + 999 * 8; // rows of two 32-bit numbers
            ASSERT_EQ(end_card % 80, 0u);
            fz.replace(last_row, 4, std::string("\0\0\0\2", 4));
        } else {
            // The heap, at the end of the table's data, before the zeros
            // that pad it to a whole block: its last tiles are overwritten.
            size_t end = fz.size();
            while (end > 0 && fz[end - 1] == '\0')
                end--;
            for (size_t i = end - 150; i < end - 10; i++)
                fz[i] = (char)(0x5A ^ (i * 37));
        }
        const std::string path = write_temp_file("damaged.fz", fz);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{path}, {"-min", "0", "-max", "4000", path}}) {
            const run_result r = run_fitsconv(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            const std::vector<std::string> lines = lines_of(r.err);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind("fitsconv: error reading compressed image: ", 0), 0u)
                << lines.back();
            for (size_t i = 0; i + 1 < lines.size(); i++)
                EXPECT_TRUE(is_progress_line(lines[i])) << lines[i];
            if (image.cut_last) {
                EXPECT_EQ(lines.back(), "fitsconv: error reading compressed image: tile 1000 is "
                                        "damaged: its Rice code runs past its end");
            }
        }
    }
}

// The file the decoded planes go to changes nothing: a run where it cannot
// be made (TMPDIR names no folder, or a file), or where the file size
// limit stops it partway (in the second plane of a colour image), gives
// what a run that keeps every plane gives, a damaged tile included; and no
// run leaves a file in TMPDIR, whether it ends well or not.
TEST(TiledProcess, WhereTheDecodedPlanesGoChangesNothing)
{
    REQUIRE_FPACK_TOOLS();
    std::string damaged = file_bytes(fpack_fixture("tmp-damaged", sky_image(16, 41, 23, 1, false), "-r"));
    size_t end = damaged.size();
    while (end > 0 && damaged[end - 1] == '\0')
        end--;
    for (size_t i = end - 150; i < end - 10; i++)
        damaged[i] = (char)(0x5A ^ (i * 37));
    const struct {
        const char *name;
        std::string path;
        bool fails;
    } inputs[] = {
        {"16-bit with BLANK", fpack_fixture("tmp-gray", sky_image(16, 41, 23, 1, true), "-r"), false},
        {"three planes", fpack_fixture("tmp-cube", sky_image(16, 41, 23, 3, false), "-r"), false},
        {"quantized float", fpack_fixture("tmp-float", sky_image(-32, 37, 29, 1, false), "-q 4"),
         false},
        {"a damaged tile", write_temp_file("tmp-damaged.fz", damaged), true},
    };
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"-flip"}, {"-percent", "98"}, {"-zscale", "-stretch", "asinh"},
        {"-min", "210", "-max", "400"}, {"-image", "2", "-flip"}};
    const std::string folder = temp_dir() + "/decoded";
    std::filesystem::create_directory(folder);
    const std::string not_a_folder = write_temp_file("not-a-folder", "x");
    const char *tmpdir_before = getenv("TMPDIR");
    const std::string saved = tmpdir_before != nullptr ? tmpdir_before : "";
    struct rlimit unlimited;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    const struct {
        const char *name;
        std::string tmpdir;
        rlim_t size_limit; // 0 for none
    } places[] = {
        {"TMPDIR names no folder", folder + "/missing", 0},
        {"TMPDIR names a file", not_a_folder, 0},
        // A plane of 41 x 23 16-bit samples is 1886 bytes.
        {"a file size limit of 3000 bytes", folder, 3000},
    };
    // Where O_TMPFILE is refused, the file is made with a name and removed
    // at once: the runs where a preloaded open() refuses it must leave
    // nothing in TMPDIR either, and must have been refused.
    const std::string refusals = temp_dir() + "/o_tmpfile_refusals";
    std::filesystem::remove(refusals);
    for (const auto &input : inputs) {
        for (const std::vector<std::string> &options : option_sets) {
            std::string shown;
            for (const std::string &o : options)
                shown += " " + o;
            SCOPED_TRACE(std::string(input.name) + ", options:" + shown);
            std::vector<std::string> args = options;
            args.push_back(input.path);
            setenv("TMPDIR", folder.c_str(), 1);
            const run_result kept = run_fitsconv(args);
            EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a file left in TMPDIR";
            if (input.fails) {
                EXPECT_EQ(kept.status, 1);
                EXPECT_EQ(kept.out, "");
                EXPECT_EQ(lines_of(kept.err).back().rfind("fitsconv: error reading compressed image: ", 0), 0u);
            }
            for (const auto &place : places) {
                SCOPED_TRACE(place.name);
                setenv("TMPDIR", place.tmpdir.c_str(), 1);
                struct rlimit limited = unlimited;
                if (place.size_limit > 0)
                    limited.rlim_cur = place.size_limit;
                // Only the child writes a file while the limit stands.
                setrlimit(RLIMIT_FSIZE, &limited);
                const run_result got = run_fitsconv(args);
                setrlimit(RLIMIT_FSIZE, &unlimited);
                EXPECT_EQ(got.status, kept.status);
                EXPECT_TRUE(got.out == kept.out);
                EXPECT_EQ(got.err, kept.err);
                EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a file left in TMPDIR";
            }
            setenv("TMPDIR", folder.c_str(), 1);
            setenv("LD_PRELOAD", NO_TMPFILE_SHIM, 1);
            setenv("NO_TMPFILE_LOG", refusals.c_str(), 1);
            const std::string asan_before = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
            // The sanitizers' runtime must otherwise be the first library.
            setenv("ASAN_OPTIONS", (asan_before + ":verify_asan_link_order=0").c_str(), 1);
            const run_result named = run_fitsconv(args);
            unsetenv("LD_PRELOAD");
            unsetenv("NO_TMPFILE_LOG");
            setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
            EXPECT_EQ(named.status, kept.status);
            EXPECT_TRUE(named.out == kept.out);
            EXPECT_EQ(named.err, kept.err);
            EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a named file left in TMPDIR";
        }
    }
    // Every input's first run decodes, and makes the file.
    EXPECT_GE(lines_of(file_bytes(refusals)).size(), sizeof inputs / sizeof inputs[0]);
    if (tmpdir_before != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// fits with card put before the END card of its header number n (from 0),
// which must have room for it in its last block.
static std::string with_new_card(std::string fits, int n, const std::string &card)
{
    const size_t card_size = 80, block_size = 2880;
    const std::string end = fits_card("END");
    for (size_t at = 0; at + card_size <= fits.size(); at += card_size) {
        if (fits.compare(at, card_size, end) != 0 || n-- > 0)
            continue;
        if ((at + card_size) % block_size == 0)
            throw std::runtime_error("no room for a card in the header");
        fits.replace(at, card_size, card);
        fits.replace(at + card_size, card_size, end);
        return fits;
    }
    throw std::runtime_error("no such header");
}

// BSCALE and BZERO of a quantized float image (which fpack does not write,
// but other writers do) scale its values once, as they scale the same
// values uncompressed: the .fz with BZERO = 1000 and BSCALE = 2 gives what
// funpack's output with the same two cards gives.
TEST(TiledProcess, BscaleAndBzeroOfAQuantizedImageApplyOnce)
{
    REQUIRE_FPACK_TOOLS();
    const std::string fz_path = fpack_fixture("scaled", sky_image(-32, 41, 23, 1, false), "-q 4");
    const std::vector<std::string> cards = {fits_card("BZERO", "1000"), fits_card("BSCALE", "2")};
    std::string fz = file_bytes(fz_path);
    std::string plain = file_bytes(funpack_file(fz_path));
    for (const std::string &card : cards) {
        fz = with_new_card(fz, 1, card);
        plain = with_new_card(plain, 0, card);
    }
    const std::string fz_scaled = write_temp_file("scaled-bzero.fz", fz);
    const std::string plain_scaled = write_temp_file("scaled-bzero.fits", plain);
    for (const std::vector<std::string> &flags :
         {std::vector<std::string>{"-printmax"}, {}, {"-min", "1000", "-max", "1400"}}) {
        std::vector<std::string> a = flags, b = flags;
        a.push_back(fz_scaled);
        b.push_back(plain_scaled);
        const run_result got = run_fitsconv(a), want = run_fitsconv(b);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, want.out);
    }
}

// Tiles of 64-bit integers (ZBITPIX 64) are not decoded, as funpack cannot
// decode them and fpack cannot make them: a table made here, GZIP_1 tiles
// of one row each, ends the run with one error, whether a scan or the conversion
// reads it first, and nothing is written.  Only whole failure is asked of
// such a file; a plain 64-bit image converts.
TEST(TiledProcess, SixtyFourBitTilesAreOneErrorLine)
{
    const int cols = 4, rows = 3;
    std::string heap, descriptors;
    for (int r = 0; r < rows; r++) {
        std::vector<uint64_t> bits;
        for (int c = 0; c < cols; c++)
            bits.push_back((uint64_t)(((int64_t)1 << 60) * (r - 1) + c));
        const std::string tile = gzip_member(encode_sample_bits(64, bits));
        descriptors += encode_sample_bits(32, {tile.size(), heap.size()});
        heap += tile;
    }
    const std::string table =
        header_bytes({fits_card("XTENSION", "'BINTABLE'"), fits_card("BITPIX", "8"),
                      fits_card("NAXIS", "2"), fits_card("NAXIS1", "8"),
                      fits_card("NAXIS2", std::to_string(rows)),
                      fits_card("PCOUNT", std::to_string(heap.size())), fits_card("GCOUNT", "1"),
                      fits_card("TFIELDS", "1"), fits_card("TTYPE1", "'COMPRESSED_DATA'"),
                      fits_card("TFORM1", "'1PB(200)'"), fits_card("ZIMAGE", "T"),
                      fits_card("ZBITPIX", "64"), fits_card("ZNAXIS", "2"),
                      fits_card("ZNAXIS1", std::to_string(cols)),
                      fits_card("ZNAXIS2", std::to_string(rows)), fits_card("ZTILE1", "4"),
                      fits_card("ZTILE2", "1"), fits_card("ZCMPTYPE", "'GZIP_1'")}) +
        pad_block(descriptors + heap);
    const std::string fz = image_header(8, {}, {fits_card("EXTEND", "T")}) + table;
    const std::string path = write_temp_file("sixty-four.fz", fz);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{path}, {"-min", "0", "-max", "10", path}}) {
        const run_result r = run_fitsconv(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "fitsconv: error reading compressed image: illegal datatype "
                                "code value - unsupported datatype for uncompressing image");
    }
}
