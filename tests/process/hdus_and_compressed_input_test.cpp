// Archive files, run as a process: images in extensions (-hdu by number
// and by name, and the automatic choice after an empty primary) and
// compressed input: gzip and bzip2 read, other compressions refused.
#include "files.h"
#include "fits_bytes.h"
#include "process.h"
#include "tiled_fixtures.h"

#include <cstdint>
#include <gtest/gtest.h>

static const std::string NO_AXES = "fitsconv: Warning: FITS file has 0 axes";
static const std::string EMPTY_IMAGE = "fitsconv: invalid image size 0 x 0, can't read";
static const std::string NO_IMAGE_HDU = "fitsconv: no image HDU in this file";

static std::string chose(int hdu)
{
    return "fitsconv: primary HDU has no image, converting HDU " + std::to_string(hdu);
}

// A primary header with no data, carrying values that would change the
// result if they leaked into the extension's.
static std::string empty_primary()
{
    return header_bytes({fits_card("SIMPLE", "T"), fits_card("BITPIX", "8"),
                         fits_card("NAXIS", "0"), fits_card("EXTEND", "T"),
                         fits_card("BSCALE", "2"), fits_card("DATAMIN", "-5")});
}

// A 16-bit 3 x 2 image extension, samples 1..7 with a distinct value in
// every cell: scanned, it becomes the bytes 0 1 2 3 4 6 under maxval 6.
static std::string image_extension(const std::string &xtension = "'IMAGE   '")
{
    return extension_header(xtension, 16, {3, 2}) +
           pad_block(encode_samples(16, {1, 2, 3, 4, 5, 7}));
}
static const std::string IMAGE_PGM = std::string("P5\n3 2\n6\n\0\1\2\3\4\6", 15);

// An 8-bit primary image with data of its own, to be skipped.
static std::string image_primary()
{
    return image_header(8, {2, 2}, range_cards("0", "255")) +
           pad_block(encode_samples(8, {9, 8, 7, 6}));
}

// A binary table whose heap (PCOUNT) carries its data one byte into a
// second block: skipping it without PCOUNT lands a block early.
static std::string bintable(const std::vector<std::string> &extra = {})
{
    return extension_header("'BINTABLE'", 8, {96, 30}, extra, 1) +
           pad_block(std::string(96 * 30 + 1, 'X'));
}

TEST(Extensions, ChoosingAndReachingAnImageExtension)
{
    const std::string two = empty_primary() + image_extension();
    const std::string past_table = image_primary() + bintable() + image_extension();
    // Random groups: NAXIS1 = 0 is left out, so the data is
    // 4 x 100 x (3 + 3 x 2) = 3600 bytes, two blocks.
    const std::string groups =
        header_bytes({fits_card("SIMPLE", "T"), fits_card("BITPIX", "-32"),
                      fits_card("NAXIS", "3"), fits_card("NAXIS1", "0"),
                      fits_card("NAXIS2", "3"), fits_card("NAXIS3", "2"),
                      fits_card("GROUPS", "T"), fits_card("PCOUNT", "3"),
                      fits_card("GCOUNT", "100")}) +
        pad_block(std::string(3600, 'G')) + image_extension();
    const std::string no_axes_image = extension_header("'IMAGE   '", 8, {});
    // A primary that says it has no axes yet carries axis cards and data:
    // it converts today, and must go on doing so after a fruitless search.
    const std::string axisless =
        header_bytes(range_cards("0", "255",
                                 {fits_card("SIMPLE", "T"), fits_card("BITPIX", "8"),
                                  fits_card("NAXIS", "0"), fits_card("NAXIS1", "2"),
                                  fits_card("NAXIS2", "1"), fits_card("NAXIS3", "1")})) +
        pad_block(encode_samples(8, {7, 9}));
    const std::vector<std::string> range = {"-min", "1", "-max", "7"};
    const process_case cases[] = {
        {"empty primary: the image extension, scanned", two, {}, 0, IMAGE_PGM,
         {chose(1), SCANNING, WRITING_PGM}},
        {"-hdu 1, scanned", two, {"-hdu", "1"}, 0, IMAGE_PGM, {SCANNING, WRITING_PGM}},
        {"-h abbreviates -hdu", two, {"-h", "1", "-min", "1", "-max", "7"}, 0, IMAGE_PGM,
         {WRITING_PGM}},
        {"-hdu 1 on standard input", two, {"-hdu", "1", "-min", "1", "-max", "7"}, 0,
         IMAGE_PGM, {WRITING_PGM}, ON_STDIN},
        {"automatic choice on standard input", two, range, 0, IMAGE_PGM,
         {chose(1), WRITING_PGM}, ON_STDIN},
        {"-hdu 0 keeps the empty primary", two, {"-hdu", "0"}, 1, "",
         {NO_AXES, EMPTY_IMAGE}},
        {"-hdu 2 past an image and a BINTABLE", past_table, {"-hdu", "2"}, 0, IMAGE_PGM,
         {SCANNING, WRITING_PGM}},
        {"-hdu 2 past a BINTABLE on standard input", past_table,
         {"-hdu", "2", "-min", "1", "-max", "7"}, 0, IMAGE_PGM, {WRITING_PGM}, ON_STDIN},
        {"the search passes an axisless image and a table",
         empty_primary() + no_axes_image + bintable() + image_extension(), {}, 0,
         IMAGE_PGM, {chose(3), SCANNING, WRITING_PGM}},
        {"random-groups primary skipped", groups, {"-hdu", "1"}, 0, IMAGE_PGM,
         {SCANNING, WRITING_PGM}},
        {"random-groups primary skipped on standard input", groups,
         {"-hdu", "1", "-min", "1", "-max", "7"}, 0, IMAGE_PGM, {WRITING_PGM}, ON_STDIN},
        {"'IMAGE' without trailing blanks", empty_primary() + image_extension("'IMAGE'"),
         {"-hdu", "1"}, 0, IMAGE_PGM, {SCANNING, WRITING_PGM}},
        {"a cut-short table ends the search: runs as today",
         empty_primary() + bintable().substr(0, 4000), {}, 1, "", {NO_AXES, EMPTY_IMAGE}, ON_STDIN},
        {"data after an axisless primary is read as today", axisless, {}, 0,
         std::string("P5\n2 1\n255\n\x07\x09", 13), {NO_AXES, WRITING_PGM}},
    };
    check_process_cases(cases);
}

TEST(Extensions, ErrorsReachingAnHdu)
{
    const std::string huge_table =
        extension_header("'BINTABLE'", 8, {},
                         {fits_card("NAXIS", "2"), fits_card("NAXIS1", "4294967296"),
                          fits_card("NAXIS2", "4294967296")});
    const std::string negative_table =
        extension_header("'BINTABLE'", 8, {}, {fits_card("NAXIS", "1"), fits_card("NAXIS1", "-1")});
    const std::string cut_table = image_primary() + bintable().substr(0, 2880 + 1000);
    const process_case cases[] = {
        {"past the last HDU", empty_primary() + image_extension(), {"-hdu", "2"}, 1, "",
         {"fitsconv: no HDU 2 in this file"}},
        {"a file of one HDU", image_primary(), {"-hdu", "1"}, 1, "",
         {"fitsconv: no HDU 1 in this file"}},
        {"trailing bytes are no HDU", image_primary() + std::string(2880, '\0'),
         {"-hdu", "1"}, 1, "", {"fitsconv: no HDU 1 in this file"}},
        {"a table's data cut short", cut_table, {"-hdu", "2"}, 1, "",
         {"fitsconv: no HDU 2 in this file"}},
        {"a table's data cut short, standard input", cut_table, {"-hdu", "2"}, 1, "",
         {"fitsconv: no HDU 2 in this file"}, ON_STDIN},
        {"a BINTABLE", empty_primary() + bintable(), {"-hdu", "1"}, 1, "",
         {"fitsconv: HDU 1 is a BINTABLE extension, not an image"}},
        {"an ASCII table", empty_primary() + extension_header("'TABLE   '", 8, {10, 1}),
         {"-hdu", "1"}, 1, "", {"fitsconv: HDU 1 is a TABLE extension, not an image"}},
        // A table that says it holds a tile-compressed image, but names no
        // compression, holds none.
        {"a table that is no tile-compressed image",
         empty_primary() + bintable({fits_card("ZIMAGE", "T")}), {"-hdu", "1"}, 1, "",
         {"fitsconv: error reading compressed image: ZCMPTYPE is missing"}},
        {"a size beyond 64 bits", empty_primary() + huge_table + image_extension(),
         {"-hdu", "2"}, 1, "", {"fitsconv: HDU 1 has an impossible data size"}},
        {"a negative axis", image_primary() + negative_table + image_extension(),
         {"-hdu", "2"}, 1, "", {"fitsconv: HDU 1 has an impossible data size"}},
        {"an impossible size ends the search quietly",
         empty_primary() + huge_table + image_extension(), {}, 1, "",
         {NO_AXES, EMPTY_IMAGE}},
        {"the extension's header cut short",
         empty_primary() + image_extension().substr(0, 1000), {"-hdu", "1"}, 1, "",
         {"fitsconv: error reading header"}},
        {"-hdu -1", image_primary(), {"-hdu", "-1"}, 1, "", {USAGE}},
        {"-hdu beyond 32 bits", image_primary(), {"-hdu", "99999999999"}, 1, "", {USAGE}},
        {"-hdu with no value", "", {"-hdu"}, 1, "", {USAGE}, ON_STDIN},
        {"-hdu with an empty name", image_primary(), {"-hdu", ""}, 1, "", {USAGE}},
        {"-hdu with a blank name", image_primary(), {"-hdu", "  "}, 1, "", {USAGE}},
        {"-hdu with a version but no name", image_primary(), {"-hdu", ",1"}, 1, "",
         {USAGE}},
        {"-hdu with a name and no version", image_primary(), {"-hdu", "SCI,"}, 1, "",
         {USAGE}},
        {"-hdu with a version that is no number", image_primary(), {"-hdu", "SCI,x"}, 1,
         "", {USAGE}},
    };
    check_process_cases(cases);
}

// A 16-bit 2 x 1 image extension named by EXTNAME (as written, quotes
// included) and EXTVER (none when empty), holding 0 and top: scanned, it
// becomes 0 and top under maxval top, which tells the HDUs apart.
static std::string named_image(const std::string &extname, const std::string &extver, int top)
{
    std::vector<std::string> cards = {fits_card("EXTNAME", extname)};
    if (!extver.empty())
        cards.push_back(fits_card("EXTVER", extver));
    return extension_header("'IMAGE   '", 16, {2, 1}, cards) +
           pad_block(encode_samples(16, {0, (double)top}));
}

static std::string named_pgm(int top)
{
    return "P5\n2 1\n" + std::to_string(top) + "\n" + std::string(1, '\0') +
           std::string(1, (char)top);
}

TEST(Extensions, ChoosingAnHduByName)
{
    // HST-like: SCI, ERR and DQ for each of two versions, then a table.
    const std::string hst = empty_primary() + named_image("'SCI     '", "1", 11) +
                            named_image("'ERR     '", "1", 12) + named_image("'DQ'", "1", 13) +
                            named_image("'SCI     '", "2", 21) + named_image("'ERR'", "2", 22) +
                            bintable({fits_card("EXTNAME", "'TAB'")});
    const std::string unversioned = empty_primary() + named_image("'IMG'", "", 31);
    // The primary has a name and an image of its own.
    const std::string named_primary =
        image_header(8, {2, 1}, range_cards("0", "255", {fits_card("EXTNAME", "'MAIN'")})) +
        pad_block(encode_samples(8, {7, 9})) + named_image("'SCI'", "1", 11);
    const std::string huge_table =
        extension_header("'BINTABLE'", 8, {},
                         {fits_card("NAXIS", "2"), fits_card("NAXIS1", "4294967296"),
                          fits_card("NAXIS2", "4294967296")});
    const std::string sci2_header = named_image("'SCI'", "2", 21).substr(0, 2880);
    const std::vector<std::string> range = {"-min", "0", "-max", "21"};
    const std::string sci2_from_pipe = "P5\n2 1\n21\n" + std::string(1, '\0') + "\x15";
    const process_case cases[] = {
        {"the first of its name", hst, {"-hdu", "SCI"}, 0, named_pgm(11),
         {SCANNING, WRITING_PGM}},
        {"case ignored", hst, {"-hdu", "sCi"}, 0, named_pgm(11), {SCANNING, WRITING_PGM}},
        {"trailing blanks ignored", hst, {"-hdu", "ERR  "}, 0, named_pgm(12),
         {SCANNING, WRITING_PGM}},
        {"a name without blanks in its card", hst, {"-hdu", "dq"}, 0, named_pgm(13),
         {SCANNING, WRITING_PGM}},
        {"EXTVER 2", hst, {"-hdu", "SCI,2"}, 0, named_pgm(21), {SCANNING, WRITING_PGM}},
        {"EXTVER 2 of another name", hst, {"-hdu", "err,2"}, 0, named_pgm(22),
         {SCANNING, WRITING_PGM}},
        {"EXTVER 1", hst, {"-hdu", "SCI,1"}, 0, named_pgm(11), {SCANNING, WRITING_PGM}},
        {"EXTVER 2 on standard input", hst, {"-hdu", "SCI,2", "-min", "0", "-max", "21"},
         0, sci2_from_pipe, {WRITING_PGM}, ON_STDIN},
        {"no such version", hst, {"-hdu", "SCI,3"}, 1, "",
         {"fitsconv: no HDU named SCI,3 in this file"}},
        {"no such name", hst, {"-hdu", "NOPE"}, 1, "",
         {"fitsconv: no HDU named NOPE in this file"}},
        {"no such name on standard input", hst, {"-hdu", "NOPE"}, 1, "",
         {"fitsconv: no HDU named NOPE in this file"}, ON_STDIN},
        {"a beginning is no name", hst, {"-hdu", "SC"}, 1, "",
         {"fitsconv: no HDU named SC in this file"}},
        {"leading blanks count", hst, {"-hdu", " SCI"}, 1, "",
         {"fitsconv: no HDU named  SCI in this file"}},
        {"a table by name", hst, {"-hdu", "tab"}, 1, "",
         {"fitsconv: HDU 6 is a BINTABLE extension, not an image"}},
        {"no EXTVER is version 1", unversioned, {"-hdu", "IMG,1"}, 0, named_pgm(31),
         {SCANNING, WRITING_PGM}},
        {"no EXTVER is not version 2", unversioned, {"-hdu", "IMG,2"}, 1, "",
         {"fitsconv: no HDU named IMG,2 in this file"}},
        {"the primary by name", named_primary, {"-hdu", "main"}, 0,
         std::string("P5\n2 1\n255\n\x07\x09", 13), {WRITING_PGM}},
        {"the last -hdu counts: a name", hst, {"-hdu", "1", "-hdu", "SCI,2"}, 0,
         named_pgm(21), {SCANNING, WRITING_PGM}},
        {"the last -hdu counts: a number", hst, {"-hdu", "SCI,2", "-hdu", "2"}, 0,
         named_pgm(12), {SCANNING, WRITING_PGM}},
        {"an HDU before it cannot be sized", empty_primary() + huge_table + hst, {"-hdu", "SCI"}, 1, "", {"fitsconv: HDU 1 has an impossible data size"}},
        {"its header cut short", empty_primary() + named_image("'SCI'", "1", 11) + sci2_header.substr(0, 1000),
         {"-hdu", "SCI,2"}, 1, "", {"fitsconv: error reading header"}},
        {"another header cut short", empty_primary() + sci2_header.substr(0, 1000),
         {"-hdu", "ERR"}, 1, "", {"fitsconv: no HDU named ERR in this file"}},
        {"data cut short before it", empty_primary() + bintable().substr(0, 4000) + hst,
         {"-hdu", "SCI"}, 1, "", {"fitsconv: no HDU named SCI in this file"}, ON_STDIN},
    };
    check_process_cases(cases);
}

TEST(Extensions, NoImageHduAfterAnEmptyPrimary)
{
    // A one-axis image extension is a lookup table, never the image.
    const std::string lookup = extension_header("'IMAGE   '", 16, {5}) +
                               pad_block(encode_samples(16, {1, 2, 3, 4, 5}));
    const std::string no_axes_image = extension_header("'IMAGE   '", 8, {});
    const process_case cases[] = {
        {"a lookup table is passed over", empty_primary() + lookup + image_extension(), {},
         0, IMAGE_PGM, {chose(2), SCANNING, WRITING_PGM}},
        {"a table only", empty_primary() + bintable(), {}, 1, "", {NO_IMAGE_HDU}},
        {"a table only, standard input", empty_primary() + bintable(), {}, 1, "",
         {NO_IMAGE_HDU}, ON_STDIN},
        {"a lookup table only", empty_primary() + lookup, {}, 1, "", {NO_IMAGE_HDU}},
        {"tables and images without two axes", empty_primary() + no_axes_image + bintable() + lookup,
         {}, 1, "", {NO_IMAGE_HDU}},
        {"bytes after the last HDU are no extension",
         empty_primary() + bintable() + std::string(2880, '\0'), {}, 1, "",
         {NO_IMAGE_HDU}},
        // What the search cannot see past, or a file with no extension,
        // keeps the primary's messages.
        {"a lone empty primary", empty_primary(), {}, 1, "", {NO_AXES, EMPTY_IMAGE}},
        {"-hdu 0", empty_primary() + bintable(), {"-hdu", "0"}, 1, "",
         {NO_AXES, EMPTY_IMAGE}},
        {"an extension header cut short", empty_primary() + bintable().substr(0, 1000), {},
         1, "", {NO_AXES, EMPTY_IMAGE}},
        {"a table's header cut short after a lookup table",
         empty_primary() + lookup + bintable().substr(0, 1000), {}, 1, "",
         {NO_AXES, EMPTY_IMAGE}, ON_STDIN},
    };
    check_process_cases(cases);
}

// A 16-bit 160 x 120 image with no range in its header, so a named file is
// scanned and read twice: big enough to take many buffer fills.
static std::string larger_image()
{
    std::vector<double> v;
    for (int r = 0; r < 120; r++)
        for (int c = 0; c < 160; c++)
            v.push_back((r * 37 + c * 11) % 5000 - 1000);
    return image_header(16, {160, 120}) + pad_block(encode_samples(16, v));
}

TEST(CompressedInput, ConvertsAsTheUncompressedFile)
{
    const std::string image = larger_image();
    const std::string two = empty_primary() + image_extension();
    std::string members; // three members, split inside the header and the data
    members = gzip_member(image.substr(0, 1000)) + gzip_member(image.substr(1000, 9000)) +
              gzip_member(image.substr(10000));
    struct {
        const char *name;
        std::string plain;
        std::string compressed;
    } cases[] = {
        {"one member, scanned", image, gzip_member(image)},
        {"stored blocks", image, gzip_member(image, 0)},
        {"three members and trailing zeros", image, members + std::string(512, '\0')},
        // 1F alone does not begin another member: trailing bytes, ignored.
        {"one member and trailing 1F 00", image, gzip_member(image) + std::string("\x1F\0", 2)},
        {"an image extension found behind an empty primary", two, gzip_member(two)},
        {"one bzip2 stream, scanned", image, bzip2_stream(image)},
        {"bzip2 streams split in the header and the data, then other bytes", image,
         bzip2_stream(image.substr(0, 1000)) + bzip2_stream(image.substr(1000, 30000), 1) +
             bzip2_stream(image.substr(31000)) + "trailing"},
        {"bzip2: an image extension behind an empty primary", two, bzip2_stream(two)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A plain scan reopens the file once; -percent, for every pass.
        for (std::vector<std::string> args : {std::vector<std::string>{},
                                              std::vector<std::string>{"-percent", "90"}}) {
            std::vector<std::string> plain_args = args, gzip_args = args;
            plain_args.push_back(write_temp_file("plain.fits", c.plain));
            gzip_args.push_back(write_temp_file("image.fits.gz", c.compressed));
            run_result plain = run_fitsconv(plain_args);
            ASSERT_EQ(plain.status, 0);
            ASSERT_EQ(plain.out.substr(0, 3), "P5\n");
            ASSERT_NE(plain.err.find("Scanning"), std::string::npos);
            run_result named = run_fitsconv(gzip_args);
            EXPECT_EQ(named.status, 0);
            EXPECT_EQ(named.out, plain.out);
            EXPECT_EQ(named.err, plain.err);
        }

        // On standard input there is no scan, with or without gzip.
        run_result plain_pipe = run_fitsconv({"-min", "-1000", "-max", "4000"}, c.plain);
        run_result pipe = run_fitsconv({"-min", "-1000", "-max", "4000"}, c.compressed);
        EXPECT_EQ(pipe.status, 0);
        EXPECT_EQ(pipe.out, plain_pipe.out);
        EXPECT_EQ(pipe.err, plain_pipe.err);
        run_result dash = run_fitsconv({"-min", "-1000", "-max", "4000", "-"}, c.compressed);
        EXPECT_EQ(dash.out, plain_pipe.out);
    }
}

TEST(GzipInput, TruncatedEndsAsAShortFileAndCorruptIsAnError)
{
    // Stored blocks put every decompressed byte at a known place.
    const std::string image = larger_image();
    const std::string stored = gzip_member(image, 0);
    std::string bad_block = stored;
    bad_block[10] |= 0x06; // the first block's type: 11, which does not exist
    const std::string small = gzip_member(empty_primary() + image_extension());
    std::string bad_check = small;
    bad_check[small.size() - 8] ^= 0x01; // the CRC in the member's trailer
    const std::string BAD_CHECK = "fitsconv: error reading compressed input: incorrect data check";
    const process_case cases[] = {
        {"the signature alone", "\x1F\x8B", {}, 1, "", {HEADER_ERROR}},
        {"cut inside the header", stored.substr(0, 1000), {}, 1, "", {HEADER_ERROR}},
        {"cut inside the data", stored.substr(0, stored.size() / 2), {}, 1, "",
         {SCANNING, READ_ERROR}},
        {"an invalid block type", bad_block, {}, 1, "",
         {"fitsconv: error reading compressed input: invalid block type"}},
        // The reads stop at the end of the data, short of the member's
        // trailer: the rest is read to check it before anything counts.
        {"a wrong check value, after the scan", bad_check, {"-printmax"}, 1, "",
         {chose(1), SCANNING, BAD_CHECK}},
        {"a wrong check value, before the image is written", bad_check,
         {"-min", "1", "-max", "7"}, 1, "", {chose(1), WRITING_PGM, BAD_CHECK}},
    };
    check_process_cases(cases);
}

TEST(Bzip2Input, TruncatedEndsAsAShortFileAndCorruptIsAnError)
{
    const std::string image = larger_image();
    // Two streams, the second holding the data: cut, the header still
    // comes whole and the data ends short.
    const std::string two = bzip2_stream(image.substr(0, 2880)) + bzip2_stream(image.substr(2880));
    // One block holding the image and, after it, bytes no reader asks for
    // (FITS ignores what follows the data): a wrong check value of the
    // block shows only when the stream is read to its end.
    std::string bad_check = bzip2_stream(image + std::string(100000, 'T'));
    bad_check[10] ^= 0x01; // the block's CRC, after "BZh9" and the block magic
    const std::string BAD_CHECK = "fitsconv: error reading compressed input: data integrity error";
    // Cut inside the block's data: the block never decodes.
    std::string bad_data = bzip2_stream(image);
    for (size_t i = 100; i < 140; i++)
        bad_data[i] ^= 0x5A;
    const struct {
        const char *name;
        std::string bytes;
        std::vector<std::string> args;
        std::vector<std::string> err;
    } cases[] = {
        {"the signature alone", "BZh9", {}, {"fitsconv: error reading header"}},
        {"cut inside the only block", bzip2_stream(image).substr(0, 1000), {},
         {"fitsconv: error reading header"}},
        {"cut inside the data", two.substr(0, two.size() - 500), {},
         {SCANNING, "fitsconv: EOF / read error"}},
        {"damaged coded data", bad_data, {}, {BAD_CHECK}},
        {"a wrong check value, after the scan", bad_check, {"-printmax"}, {SCANNING, BAD_CHECK}},
        {"a wrong check value, before the image is written", bad_check,
         {"-min", "-1000", "-max", "4000"}, {WRITING_PGM, BAD_CHECK}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back(write_temp_file("bad.fits.bz2", c.bytes));
        run_result r = run_fitsconv(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines_of(r.err), c.err);
    }
}

// Bytes that deflate cannot shrink, so that a cut far into them is far
// from everything before them.
static std::string noise(size_t count)
{
    std::string out(count, '\0');
    uint32_t x = 2463534242u;
    for (char &c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = (char)(x >> 24);
    }
    return out;
}

// The check values come last: a gzip member's trailer (its CRC and size),
// a bzip2 stream's end-of-stream marker with the stream's CRC.  Data that
// ends before them or inside them, after every byte of the image came, or
// whose check values are wrong, is refused however the input is read, and
// before anything is written.
TEST(CompressedInput, CheckValuesAfterTheImageAreRequiredAndVerified)
{
    // The range is in the header: nothing is scanned unless asked.  The
    // image is larger than what the first reads of it take, so that its
    // check values come after the progress messages.
    std::vector<double> samples;
    for (int i = 0; i < 100 * 100; i++)
        samples.push_back(i % 251);
    const std::string image = fits_image(8, {100, 100}, samples,
                                         range_cards("0", "255"));
    const std::string gz = gzip_member(image);
    const std::string bz = bzip2_stream(image);
    // FITS ignores what follows the data: 60000 bytes no reader asks for.
    const std::string gz_more = gzip_member(image + noise(60000));
    const std::string second_gz = gzip_member(noise(100));
    const std::string second_bz = bzip2_stream(noise(100));
    std::string bad_crc = gz, bad_size = gz, bad_stream_crc = bz;
    bad_crc[gz.size() - 8] ^= 0x01;
    bad_size[gz.size() - 1] ^= 0x01;
    // The stream's CRC: the 32 bits before the last byte's padding.
    bad_stream_crc[bz.size() - 2] ^= 0x01;
    const std::string CUT = "fitsconv: error reading compressed input: unexpected end of data";
    const struct {
        const char *name;
        std::string bytes;
        std::string err;
    } cases[] = {
        {"gzip: no trailer, cut where the deflate data ends", gz.substr(0, gz.size() - 8), CUT},
        {"gzip: cut inside the CRC", gz.substr(0, gz.size() - 6), CUT},
        {"gzip: cut inside the size", gz.substr(0, gz.size() - 1), CUT},
        {"gzip: cut inside the deflate data, after the image",
         gz_more.substr(0, gz_more.size() - 30000), CUT},
        {"gzip: a second member cut inside its trailer",
         gz + second_gz.substr(0, second_gz.size() - 3), CUT},
        {"gzip: another member's signature alone", gz + "\x1F\x8B", CUT},
        {"gzip: a wrong CRC", bad_crc,
         "fitsconv: error reading compressed input: incorrect data check"},
        {"gzip: a wrong size", bad_size,
         "fitsconv: error reading compressed input: incorrect length check"},
        {"bzip2: cut inside the stream's CRC", bz.substr(0, bz.size() - 1), CUT},
        {"bzip2: cut inside the end-of-stream marker", bz.substr(0, bz.size() - 8), CUT},
        {"bzip2: a second stream cut inside its marker",
         bz + second_bz.substr(0, second_bz.size() - 4), CUT},
        {"bzip2: a wrong stream CRC", bad_stream_crc,
         "fitsconv: error reading compressed input: data integrity error"},
    };
    // Every way the input is read: held whole before the image is written,
    // read for -printmax's header range (no sample is read), scanned and
    // then streamed as it is written.
    const struct {
        const char *name;
        input_mode input;
        std::vector<std::string> args;
        std::vector<std::string> progress;
    } ways[] = {
        {"by name", BY_NAME, {}, {WRITING_PGM}},
        {"on standard input", ON_STDIN, {}, {WRITING_PGM}},
        {"-printmax from the header", BY_NAME, {"-printmax"}, {}},
        {"-printmax from the header, on standard input", ON_STDIN, {"-printmax"}, {}},
        {"scanned, then streamed", BY_NAME, {"-scanmax"}, {SCANNING}},
    };
    for (const auto &c : cases) {
        for (const auto &way : ways) {
            SCOPED_TRACE(std::string(c.name) + ", " + way.name);
            process_case run = {"", c.bytes, way.args, 1, "", {}, way.input};
            run_result r = run_process_case(run);
            std::vector<std::string> err = way.progress;
            err.push_back(c.err);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(lines_of(r.err), err);
        }
    }

    // The whole data, one member or stream after another, converts.
    const run_result plain = run_fitsconv({write_temp_file("plain.fits", image)});
    ASSERT_EQ(plain.status, 0);
    for (const std::string &whole : {gz + second_gz, bz + second_bz, gz_more}) {
        for (input_mode input : {BY_NAME, ON_STDIN}) {
            process_case run = {"", whole, {}, 0, "", {}, input};
            run_result r = run_process_case(run);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, plain.out);
            EXPECT_EQ(r.err, plain.err);
        }
    }
}

// A tile-compressed image in gzip data is held for its tiles,
// table and all, and nothing after it is read: the rest is checked first.
TEST(CompressedInput, ATileCompressedImageInCutGzipDataIsRefused)
{
    const std::string fz = file_bytes(std::string(FITSCONV_FUZZ_DIR) + "/corpus/tiled-r-s16.fits.fz");
    const std::string gz = gzip_member(fz);
    const std::vector<std::string> range = {"-min", "0", "-max", "1000"};
    const run_result plain = run_fitsconv(range, fz);
    ASSERT_EQ(plain.status, 0);
    for (input_mode input : {BY_NAME, ON_STDIN}) {
        SCOPED_TRACE(input == BY_NAME ? "by name" : "on standard input");
        process_case whole = {"", gz, range, 0, "", {}, input};
        run_result r = run_process_case(whole);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, plain.out);
        process_case cut = {"", gz.substr(0, gz.size() - 4), range, 1, "", {}, input};
        r = run_process_case(cut);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines_of(r.err),
                  (std::vector<std::string>{
                      chose(1), "fitsconv: error reading compressed input: unexpected end of data"}));
    }
}

TEST(CompressedInput, OtherCompressionsAreRefusedByTheirSignature)
{
    // Only the signature counts: what follows it is never read.
    const std::string image = larger_image();
    const struct {
        const char *name;
        std::string signature;
        std::string err;
    } cases[] = {
        {"xz", std::string("\xFD" "7zXZ\0", 6), "fitsconv: input is compressed with xz; decompress it first"},
        {"zstd", "\x28\xB5\x2F\xFD", "fitsconv: input is compressed with zstd; decompress it first"},
        {"compress", "\x1F\x9D", "fitsconv: input is compressed with compress; decompress it first"},
        // One byte short of a signature, or one byte off: plain data,
        // which is no FITS header.
        {"xz's signature but its last byte", std::string("\xFD" "7zXZ\1", 6),
         "fitsconv: error reading header"},
        {"bzip2's letters with no block size", "BZh0", "fitsconv: error reading header"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.signature + image;
        for (bool from_stdin : {false, true}) {
            run_result r = from_stdin ? run_fitsconv({"-min", "0", "-max", "9"}, bytes)
                                      : run_fitsconv({write_temp_file("packed.fits", bytes)});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(lines_of(r.err), std::vector<std::string>{c.err});
        }
    }
}

TEST(GzipInput, PlainInputStartingWithTheFirstSignatureByte)
{
    // 1F not followed by 8B is no gzip data; both bytes must still reach
    // the header reader (the first card is junk, SIMPLE stands second).
    const std::string file =
        header_bytes(range_cards("0", "255",
                                 {fits_card(std::string("\x1F") + "Z junk"),
                                  fits_card("SIMPLE", "T"), fits_card("BITPIX", "8"),
                                  fits_card("NAXIS", "2"), fits_card("NAXIS1", "2"),
                                  fits_card("NAXIS2", "1")})) +
        pad_block(encode_samples(8, {7, 9}));
    const std::string want("P5\n2 1\n255\n\x07\x09", 13);
    run_result named = run_fitsconv({write_temp_file("junk-first.fits", file)});
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.out, want);
    run_result pipe = run_fitsconv({}, file);
    EXPECT_EQ(pipe.status, 0);
    EXPECT_EQ(pipe.out, want);
}
