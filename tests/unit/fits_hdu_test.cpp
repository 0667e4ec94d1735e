// HDUs: the layout cards, the size of an HDU's data, and skipping HDUs.
#include "fits_hdu.h"

#include "files.h"
#include "fits_bytes.h"

#include <cstring>
#include <gtest/gtest.h>

// The layout read from a header made of cards (and END).
static fits_hdu_layout layout_of(const std::vector<std::string> &cards,
                                 fits_hdu_read *got = nullptr)
{
    // Only one header is read, so the cards need no data behind them. The layout is returned by
    // value and stays usable after the stream is closed.
    FILE *in = stream_from_bytes(header_bytes(cards));
    hdu_walk walk;
    start_hdu_walk(&walk, in, 0);
    next_hdu(&walk);
    fclose(in);
    if (got != nullptr)
        *got = walk.cards.got;
    return walk.layout;
}

// One header and the data size expected from it; the cards go behind SIMPLE and BITPIX.
struct size_case {
    const char *name;
    std::vector<std::string> cards; // after BITPIX, when bitpix is given
    int bitpix;
    // Bytes of data with the padding to whole 2880-byte blocks, or -1 when no valid size exists.
    int64_t want;
};

TEST(FitsDataSize, ProductPaddingGroupsAndImpossibleSizes)
{
    // 100 x 30 samples of 2 bytes are 6000 bytes, which take three blocks (8640). The table's 96 x
    // 30 fill one block exactly, so a PCOUNT of 1 opens a second. With GCOUNT 2 the size is 2 x 2
    // x (440 + 1000) = 5760. The random groups hold 4 x 100 x (3 + 3 x 2) = 3600 bytes, padded to
    // 5760. Two axes of 2^32 multiply to 2^64, and the largest 64-bit length fits by itself but
    // not once it is rounded up to a block.
    const size_case cases[] = {
        {"no axes, no data", {fits_card("NAXIS", "0"), fits_card("GCOUNT", "7")}, 8, 0},
        {"16-bit 100 x 30 rounds up to three blocks",
         {fits_card("NAXIS", "2"), fits_card("NAXIS1", "100"), fits_card("NAXIS2", "30")}, 16,
         8640},
        {"exactly one block", {fits_card("NAXIS", "1"), fits_card("NAXIS1", "360")}, -64, 2880},
        {"table with a heap",
         {fits_card("NAXIS", "2"), fits_card("NAXIS1", "96"), fits_card("NAXIS2", "30"),
          fits_card("PCOUNT", "1")},
         8, 5760},
        {"GCOUNT multiplies axes and PCOUNT",
         {fits_card("NAXIS", "1"), fits_card("NAXIS1", "1000"), fits_card("PCOUNT", "440"),
          fits_card("GCOUNT", "2")},
         16, 5760},
        {"random groups leave NAXIS1 out",
         {fits_card("NAXIS", "3"), fits_card("NAXIS1", "0"), fits_card("NAXIS2", "3"),
          fits_card("NAXIS3", "2"), fits_card("GROUPS", "T"), fits_card("PCOUNT", "3"),
          fits_card("GCOUNT", "100")},
         -32, 5760},
        {"NAXIS1 0 without groups is empty",
         {fits_card("NAXIS", "2"), fits_card("NAXIS1", "0"), fits_card("NAXIS2", "5")}, 8, 0},
        {"axes beyond 32 bits",
         {fits_card("NAXIS", "2"), fits_card("NAXIS1", "3000000000"), fits_card("NAXIS2", "2")},
         8, 6000001920},
        {"NAXIS12 is the twelfth axis",
         {fits_card("NAXIS", "12"), fits_card("NAXIS1", "1"), fits_card("NAXIS2", "1"),
          fits_card("NAXIS3", "1"), fits_card("NAXIS4", "1"), fits_card("NAXIS5", "1"),
          fits_card("NAXIS6", "1"), fits_card("NAXIS7", "1"), fits_card("NAXIS8", "1"),
          fits_card("NAXIS9", "1"), fits_card("NAXIS10", "1"), fits_card("NAXIS11", "1"),
          fits_card("NAXIS12", "3000")},
         8, 5760},
        {"product beyond 64 bits",
         {fits_card("NAXIS", "2"), fits_card("NAXIS1", "4294967296"),
          fits_card("NAXIS2", "4294967296")},
         8, -1},
        {"padding beyond 64 bits",
         {fits_card("NAXIS", "1"), fits_card("NAXIS1", "9223372036854775807")}, 8, -1},
        {"a value beyond 64 bits",
         {fits_card("NAXIS", "1"), fits_card("NAXIS1", "99999999999999999999")}, 8, -1},
        {"negative axis", {fits_card("NAXIS", "1"), fits_card("NAXIS1", "-5")}, 8, -1},
        {"negative PCOUNT",
         {fits_card("NAXIS", "1"), fits_card("NAXIS1", "5"), fits_card("PCOUNT", "-1")}, 8, -1},
        {"NAXIS 1000", {fits_card("NAXIS", "1000")}, 8, -1},
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> cards = {fits_card("SIMPLE", "T"),
                                          fits_card("BITPIX", std::to_string(c.bitpix))};
        cards.insert(cards.end(), c.cards.begin(), c.cards.end());
        fits_hdu_layout layout = layout_of(cards);
        EXPECT_EQ(fits_data_size(&layout), c.want);
    }
}

// XTENSION marks an extension only as the first card of a header. The last check puts it second,
// behind SIMPLE, where it must leave is_extension at 0.
TEST(ReadHduHeader, XtensionValueFromTheFirstCardOnly)
{
    // Trailing blanks go, leading ones stay and a doubled quote stands for one, so ' A''B ' is
    // read as a blank followed by A'B. An unquoted value ends before the slash of its comment.
    const struct {
        const char *name;
        std::string first_card;
        int is_extension;
        const char *want;
    } cases[] = {
        {"blanks inside the quotes dropped", fits_card("XTENSION= 'IMAGE   '"), 1, "IMAGE"},
        {"no blanks", fits_card("XTENSION='BINTABLE'           / table"), 1, "BINTABLE"},
        {"leading blanks kept, doubled quote", fits_card("XTENSION= ' A''B '"), 1, " A'B"},
        {"unquoted, up to the comment", fits_card("XTENSION= IMAGE / odd"), 1, "IMAGE"},
        {"a primary", fits_card("SIMPLE", "T"), 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fits_hdu_layout layout = layout_of({c.first_card, fits_card("BITPIX", "8")});
        EXPECT_EQ(layout.is_extension, c.is_extension);
        EXPECT_STREQ(layout.xtension, c.want);
    }
    fits_hdu_layout late =
        layout_of({fits_card("SIMPLE", "T"), fits_card("XTENSION= 'IMAGE   '")});
    EXPECT_EQ(late.is_extension, 0);
}

// Names match whatever their case and trailing blanks, but a leading blank makes a different name.
// A header without EXTNAME matches no name asked for, not even a blank one.
TEST(FitsHduHasName, ExtnameWithoutCaseAndTrailingBlanksAndExtver)
{
    const struct {
        const char *name;
        std::vector<std::string> cards; // after XTENSION
        const char *asked;
        // When this is 0 the version is ignored, so a header with EXTVER 7 still matches. When it
        // is 1, a missing or non-integer EXTVER counts as version 1.
        int version_given;
        int64_t version;
        int want;
    } cases[] = {
        {"the same", {fits_card("EXTNAME", "'SCI     '")}, "SCI", 0, 0, 1},
        {"case", {fits_card("EXTNAME", "'Sci'")}, "sCI", 0, 0, 1},
        {"trailing blanks asked", {fits_card("EXTNAME", "'SCI'")}, "SCI   ", 0, 0, 1},
        {"leading blanks count", {fits_card("EXTNAME", "' SCI'")}, "SCI", 0, 0, 0},
        {"a longer name", {fits_card("EXTNAME", "'SCIENCE'")}, "SCI", 0, 0, 0},
        {"a shorter name", {fits_card("EXTNAME", "'SC'")}, "SCI", 0, 0, 0},
        {"a quote inside", {fits_card("EXTNAME", "'O''HARE'")}, "o'hare", 0, 0, 1},
        {"unquoted", {fits_card("EXTNAME = SCI / odd")}, "SCI", 0, 0, 1},
        {"no EXTNAME", {}, "SCI", 0, 0, 0},
        {"no EXTNAME, a blank name", {}, " ", 0, 0, 0},
        {"EXTVER", {fits_card("EXTNAME", "'SCI'"), fits_card("EXTVER", "2")}, "SCI", 1, 2, 1},
        {"another EXTVER", {fits_card("EXTNAME", "'SCI'"), fits_card("EXTVER", "2")}, "SCI", 1, 1,
         0},
        {"no EXTVER is 1", {fits_card("EXTNAME", "'SCI'")}, "SCI", 1, 1, 1},
        {"no EXTVER is not 2", {fits_card("EXTNAME", "'SCI'")}, "SCI", 1, 2, 0},
        {"an EXTVER that is no integer is 1",
         {fits_card("EXTNAME", "'SCI'"), fits_card("EXTVER", "'two'")}, "SCI", 1, 1, 1},
        {"EXTVER not asked", {fits_card("EXTNAME", "'SCI'"), fits_card("EXTVER", "7")}, "SCI", 0,
         0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> cards = {fits_card("XTENSION= 'IMAGE   '")};
        cards.insert(cards.end(), c.cards.begin(), c.cards.end());
        const fits_hdu_layout layout = layout_of(cards);
        // The name is the first length characters of the text, as a
        // version after a comma leaves it.
        const std::string text = std::string(c.asked) + ",9";
        // The name points into text, which must therefore outlive it. A comparison that ran past
        // the length would take in the ",9" and fail the cases that should match.
        const fits_hdu_name name = {text.c_str(), strlen(c.asked), c.version_given, c.version};
        EXPECT_EQ(fits_hdu_has_name(&layout, &name), c.want);
    }
}

TEST(HduWalk, ReportsAnEarlyEndAndStopsAtTheData)
{
    // The pieces cut from this header are shorter than one 80-byte card (30 bytes) and exactly
    // five whole cards without END (400 bytes). No bytes at all is a different result,
    // FITS_HDU_ABSENT, so that a clean end of file can be told from a damaged header.
    const std::string header = extension_header("'IMAGE   '", 16, {3, 2},
                                                 {fits_card("BZERO", "32768")});
    const struct {
        const char *name;
        std::string bytes;
        fits_hdu_read want;
    } cases[] = {
        {"nothing", "", FITS_HDU_ABSENT},
        {"part of a card", header.substr(0, 30), FITS_HDU_CUT},
        {"no END", header.substr(0, 400), FITS_HDU_CUT},
        {"whole", header + "\xA5", FITS_HDU_READ},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FILE *in = stream_from_bytes(c.bytes);
        hdu_walk walk;
        start_hdu_walk(&walk, in, 0);
        next_hdu(&walk);
        EXPECT_EQ(walk.cards.got, c.want);
        const fits_header &values = walk.header;
        // The values are compared only after a complete read; the other cases fix nothing but the
        // result code.
        if (c.want == FITS_HDU_READ) {
            // The byte behind the header must still be unread, which shows that the reader took
            // whole blocks and nothing of the data.
            EXPECT_EQ(getc(in), 0xA5);
            EXPECT_EQ(values.bitpix, 16);
            EXPECT_EQ(values.naxis1, 3);
            EXPECT_EQ(values.bzero, 32768.0);
            EXPECT_EQ(values.simple, 0); // XTENSION is not SIMPLE; the caller decides
        }
        fclose(in);
    }
}

TEST(WalkToHdu, LandsOnTheDataBySeekAndByReading)
{
    // HDU 0 takes one header block and two for its 3000 bytes. HDU 1 takes one header block and
    // one for its 10 x 2 table bytes and 3 more from PCOUNT. With the header of HDU 2 that makes
    // six blocks, the offset expected below. Leaving out PCOUNT would not show here, as 20 and 23
    // bytes both pad to one block.
    const std::string file =
        image_header(8, {3000, 1}) + pad_block(std::string(3000, 'a')) +
        extension_header("'BINTABLE'", 8, {10, 2}, {}, 3) + pad_block(std::string(23, 'b')) +
        extension_header("'IMAGE   '", 8, {1, 1});
    // A temporary file is seeked; a stream in memory has no descriptor and
    // is read and dropped.
    FILE *seekable = stream_from_bytes(file);
    // fmemopen wants a writable pointer and works on the buffer itself, so the copy has to live
    // until the stream is closed.
    std::string copy = file;
    FILE *in_memory = fmemopen(&copy[0], copy.size(), "rb");
    ASSERT_NE(in_memory, nullptr);
    // Both streams must end at the same offset, whichever way the data was passed over.
    for (FILE *in : {seekable, in_memory}) {
        hdu_walk walk;
        start_hdu_walk(&walk, in, 0);
        walk_to_hdu(&walk, 2);
        EXPECT_EQ(walk.hdu, 2);
        EXPECT_EQ(walk.header.simple, 1); // XTENSION stands for SIMPLE = T
        EXPECT_EQ(ftell(in), (long)(2880 * 6));
        fclose(in);
    }
}

// walk_to_hdu reports these failures by ending the process with status 1, so each case runs in a
// death test. The exit(0) behind the call makes a walk that returns count as a failure.
TEST(WalkToHduDeathTest, EndOfInputAndImpossibleSizes)
{
    // This is a single HDU of two blocks, a header and its data, so HDU 2 lies beyond the end.
    const std::string two = image_header(8, {1, 1}) + pad_block("x");
    // The header promises 3000 bytes, 5760 with padding, but only 2000 follow, so HDU 1 cannot be
    // reached.
    const std::string cut = image_header(8, {3000, 1}) + std::string(2000, 'a');
    // The header of HDU 1 reads well; its axis of -3 matters only when its data has to be skipped
    // on the way to HDU 2.
    const std::string huge =
        image_header(8, {1, 1}) + pad_block("x") +
        extension_header("'BINTABLE'", 8, {}, {fits_card("NAXIS", "1"),
                                               fits_card("NAXIS1", "-3")});
    const struct {
        std::string bytes;
        int hdu;
        const char *message;
    } cases[] = {
        {two, 2, "no HDU 2 in this file"},
        {cut, 1, "no HDU 1 in this file"},
        {huge, 2, "HDU 1 has an impossible data size"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT(
            {
                FILE *in = stream_from_bytes(c.bytes);
                hdu_walk walk;
                start_hdu_walk(&walk, in, 0);
                walk_to_hdu(&walk, c.hdu);
                exit(0);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

// The search passes over tables and one-axis images, plain or tile-compressed, and stops at the
// first image with more axes. A table with ZIMAGE but no ZNAXIS is taken as an image as well.
TEST(WalkToFirstImage, FindsTheFirstImageAndTellsAnEndFromAStop)
{
    // Without axes the primary has no data, so the next header follows its header block directly.
    const std::string primary = image_header(8, {});
    const std::string table = extension_header("'BINTABLE'", 8, {4, 1}) + pad_block("abcd");
    const std::string lookup = extension_header("'IMAGE   '", 8, {5}) + pad_block("12345");
    const std::string image = extension_header("'IMAGE   '", 16, {2, 2}) + pad_block("ABCDEFGH");
    const std::string tiled =
        extension_header("'BINTABLE'", 8, {8, 1}, {fits_card("ZIMAGE", "T")}) +
        pad_block("tiledtab");
    // A compressed lookup table: one axis, like the plain one.
    const std::string tiled_lookup =
        extension_header("'BINTABLE'", 8, {8, 1},
                         {fits_card("ZIMAGE", "T"), fits_card("ZNAXIS", "1")}) +
        pad_block("lookupta");
    const std::string tiled_image =
        extension_header("'BINTABLE'", 8, {8, 1},
                         {fits_card("ZIMAGE", "T"), fits_card("ZNAXIS", "2")}) +
        pad_block("tiledtab");
    // SEARCH_NO_IMAGE needs at least one extension read and passed before the file ends. A file
    // with nothing behind its primary gives SEARCH_STOPPED, as do a header or data cut short.
    const struct {
        const char *name;
        std::string bytes;
        image_search want;
        // The HDU the walk stands at afterwards. When the file ends or a header is cut, that is
        // the HDU that could not be read: 3 for a primary and two tables. When data is cut short,
        // it is still the HDU that owns the data.
        int hdu;
    } cases[] = {
        {"image after a table and a lookup table", primary + table + lookup + image,
         SEARCH_FOUND, 3},
        {"tile-compressed table", primary + table + tiled, SEARCH_FOUND, 2},
        {"tile-compressed image after a tile-compressed lookup table",
         primary + tiled_lookup + tiled_image, SEARCH_FOUND, 2},
        {"only a tile-compressed lookup table", primary + tiled_lookup, SEARCH_NO_IMAGE, 2},
        {"only tables", primary + table + lookup, SEARCH_NO_IMAGE, 3},
        {"no extension at all", primary, SEARCH_STOPPED, 1},
        {"image header cut short", primary + table + image.substr(0, 2000), SEARCH_STOPPED,
         2},
        {"table data cut short", primary + table.substr(0, 2900), SEARCH_STOPPED, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FILE *in = stream_from_bytes(c.bytes);
        hdu_walk walk;
        start_hdu_walk(&walk, in, 0);
        // The primary header has to be read before the search starts, since the search goes on
        // from the current HDU.
        ASSERT_TRUE(next_hdu(&walk));
        EXPECT_EQ(walk_to_first_image(&walk), c.want);
        EXPECT_EQ(walk.hdu, c.hdu);
        if (c.want == SEARCH_FOUND) {
            EXPECT_EQ(walk.header.simple, 1);
            EXPECT_EQ(ftell(in) % 2880, 0);
            // The data of each HDU passed over begins with another character, so this byte shows
            // that the stream is at the chosen one.
            EXPECT_EQ(fgetc(in), c.hdu == 3 ? 'A' : 't'); // at the image's data
        }
        fclose(in);
    }
}

// With keep set, table_cards holds the complete header of the current table, padding included;
// with keep 0 it stays empty throughout.
TEST(HduWalk, KeepsOnlyTableHeadersWhenAsked)
{
    const std::string table = extension_header("'BINTABLE'", 8, {4, 1});
    const std::string file = image_header(8, {}) + table + pad_block("abcd") +
                             extension_header("'IMAGE   '", 8, {1, 1});
    for (int keep : {0, 1}) {
        SCOPED_TRACE(keep);
        FILE *in = stream_from_bytes(file);
        hdu_walk walk;
        start_hdu_walk(&walk, in, keep);
        ASSERT_TRUE(next_hdu(&walk));
        EXPECT_EQ(walk.table_cards, "");
        ASSERT_TRUE(next_hdu(&walk));
        EXPECT_EQ(walk.table_cards, keep ? table : "");
        // The table's data must be skipped before the next header can be read. The primary above
        // has no data and needs no such step.
        ASSERT_EQ(skip_hdu_data(&walk), 1);
        ASSERT_TRUE(next_hdu(&walk));
        EXPECT_EQ(walk.table_cards, ""); // a header that is no table drops them
        // The last header has no data behind it, so this read meets the end of the file at once
        // and reports an absent HDU, not a cut one.
        EXPECT_FALSE(next_hdu(&walk));
        EXPECT_EQ(walk.cards.got, FITS_HDU_ABSENT);
        fclose(in);
    }
}
