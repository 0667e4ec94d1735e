// The header reader: card matching, whole blocks, the END card, errors.
#include "fits_header.h"

#include "files.h"
#include "fits_bytes.h"

#include <gtest/gtest.h>

// A record as it stands before any card is read. All fields are zero except the two limits, which
// hold their "not given" marks, and bscale, whose neutral value is 1. The expected values below
// assume this start, so a change here changes every row of the tables.
static fits_header fresh_header()
{
    fits_header h = {};
    h.datamin = FITS_NO_DATAMIN;
    h.datamax = FITS_NO_DATAMAX;
    h.bscale = 1.0;
    return h;
}

// One card with the return value of match_card and the whole record it must leave behind.
struct card_case {
    const char *name;
    std::string card;
    // What match_card returns: 1 for the END card, 0 for any other, whether or not the card was
    // used.
    int is_end;
    // what the card must leave in a fresh record
    int simple, bitpix, naxis, naxis1, naxis2, naxis3;
    double datamin, datamax, bzero, bscale;
};

static const double NO_MIN = FITS_NO_DATAMIN, NO_MAX = FITS_NO_DATAMAX;

TEST(MatchCard, TrickyCards)
{
    // Each row lists the return value and then the fields in the order of card_case. A card that
    // is ignored must leave the starting values in place, and a card that is used may change its
    // own field only: NAXIS1 sets naxis1 to 640 while naxis stays 0. Keywords count only in upper
    // case and from column 1, though the blanks before the equals sign may be missing. A D
    // exponent is read like an E, so 1.5D+03 gives 1500.
    const card_case cases[] = {
        {"simple T", fits_card("SIMPLE  =                    T"), 0,
         1, 0, 0, 0, 0, 0, NO_MIN, NO_MAX, 0, 1},
        {"simple t, no blanks", fits_card("SIMPLE=t"), 0,
         1, 0, 0, 0, 0, 0, NO_MIN, NO_MAX, 0, 1},
        {"simple F", fits_card("SIMPLE  =                    F"), 0,
         0, 0, 0, 0, 0, 0, NO_MIN, NO_MAX, 0, 1},
        {"simple lower-case keyword", fits_card("simple  =                    T"), 0,
         0, 0, 0, 0, 0, 0, NO_MIN, NO_MAX, 0, 1},
        {"simple not in column 1", fits_card(" SIMPLE =                    T"), 0,
         0, 0, 0, 0, 0, 0, NO_MIN, NO_MAX, 0, 1},
        {"bitpix with comment", fits_card("BITPIX  =                  -32 / float"), 0,
         0, -32, 0, 0, 0, 0, NO_MIN, NO_MAX, 0, 1},
        {"naxis is not naxis1", fits_card("NAXIS1  =                  640"), 0,
         0, 0, 0, 640, 0, 0, NO_MIN, NO_MAX, 0, 1},
        {"naxis", fits_card("NAXIS   =                    3"), 0,
         0, 0, 3, 0, 0, 0, NO_MIN, NO_MAX, 0, 1},
        {"naxis2 no blanks", fits_card("NAXIS2=480"), 0,
         0, 0, 0, 0, 480, 0, NO_MIN, NO_MAX, 0, 1},
        {"naxis3", fits_card("NAXIS3  =                    4"), 0,
         0, 0, 0, 0, 0, 4, NO_MIN, NO_MAX, 0, 1},
        {"naxis overflowing 32 bits is ignored", fits_card("NAXIS1  =          99999999999"), 0,
         0, 0, 0, 0, 0, 0, NO_MIN, NO_MAX, 0, 1},
        {"datamin", fits_card("DATAMIN =                -12.5"), 0,
         0, 0, 0, 0, 0, 0, -12.5, NO_MAX, 0, 1},
        {"datamin D exponent", fits_card("DATAMIN =              1.5D+03"), 0,
         0, 0, 0, 0, 0, 0, 1500, NO_MAX, 0, 1},
        {"datamin quoted is ignored", fits_card("DATAMIN = '12.5'"), 0,
         0, 0, 0, 0, 0, 0, NO_MIN, NO_MAX, 0, 1},
        {"datamax", fits_card("DATAMAX =               4095.0 / top"), 0,
         0, 0, 0, 0, 0, 0, NO_MIN, 4095, 0, 1},
        {"bzero", fits_card("BZERO   =                32768"), 0,
         0, 0, 0, 0, 0, 0, NO_MIN, NO_MAX, 32768, 1},
        {"bscale", fits_card("BSCALE  =                 -0.5"), 0,
         0, 0, 0, 0, 0, 0, NO_MIN, NO_MAX, 0, -0.5},
        {"bscale without equals is ignored", fits_card("BSCALE    2.0"), 0,
         0, 0, 0, 0, 0, 0, NO_MIN, NO_MAX, 0, 1},
        {"other keyword", fits_card("OBJECT  = 'M31     '"), 0,
         0, 0, 0, 0, 0, 0, NO_MIN, NO_MAX, 0, 1},
        {"end", fits_card("END"), 1, 0, 0, 0, 0, 0, 0, NO_MIN, NO_MAX, 0, 1},
        {"endx is not end", fits_card("ENDX"), 0, 0, 0, 0, 0, 0, 0, NO_MIN, NO_MAX, 0, 1},
    };
    for (const card_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each case keeps a value set by one card from hiding a failure of the
        // next.
        fits_header h = fresh_header();
        std::string card = c.card;
        EXPECT_EQ(match_card(card.c_str(), &h), c.is_end);
        EXPECT_EQ(h.simple, c.simple);
        EXPECT_EQ(h.bitpix, c.bitpix);
        EXPECT_EQ(h.naxis, c.naxis);
        EXPECT_EQ(h.naxis1, c.naxis1);
        EXPECT_EQ(h.naxis2, c.naxis2);
        EXPECT_EQ(h.naxis3, c.naxis3);
        EXPECT_EQ(h.datamin, c.datamin);
        EXPECT_EQ(h.datamax, c.datamax);
        EXPECT_EQ(h.bzero, c.bzero);
        EXPECT_EQ(h.bscale, c.bscale);
    }
}

// BLANK is kept with 64 bits, so 99999999999 is accepted here although the same number is ignored
// for NAXIS1.
TEST(MatchCard, BlankTakesAnIntegerOnly)
{
    // A card that is refused leaves both the flag and the value at 0. The limits are tried on both
    // sides: 9223372036854775807 is taken, one more is not, and neither is one less than the
    // smallest value. A fraction, an exponent or a string is refused whole, without keeping the
    // digits in front.
    const struct {
        const char *name;
        std::string card;
        int blank_given;
        int64_t blank;
    } cases[] = {
        {"negative", fits_card("BLANK   =               -32768"), 1, -32768},
        {"with a comment", fits_card("BLANK   =                  255 / no data"), 1, 255},
        {"no blanks", fits_card("BLANK=+7"), 1, 7},
        {"32-bit extreme", fits_card("BLANK   =          -2147483648"), 1, INT32_MIN},
        {"beyond 32 bits", fits_card("BLANK   =          99999999999"), 1, 99999999999},
        {"64-bit top", fits_card("BLANK   =  9223372036854775807"), 1, INT64_MAX},
        {"64-bit bottom", fits_card("BLANK   = -9223372036854775808"), 1, INT64_MIN},
        {"beyond 64 bits", fits_card("BLANK   =  9223372036854775808"), 0, 0},
        {"beyond 64 bits, negative", fits_card("BLANK   = -9223372036854775809"), 0, 0},
        {"far beyond 64 bits", fits_card("BLANK   = 99999999999999999999"), 0, 0},
        {"a fraction", fits_card("BLANK   =                  1.5"), 0, 0},
        {"an exponent", fits_card("BLANK   =                  1E3"), 0, 0},
        {"a string", fits_card("BLANK   = '0       '"), 0, 0},
        {"no equals sign", fits_card("BLANK      0"), 0, 0},
        {"BLANKS is another keyword", fits_card("BLANKS  =                    0"), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fits_header h = fresh_header();
        std::string card = c.card;
        EXPECT_EQ(match_card(card.c_str(), &h), 0);
        EXPECT_EQ(h.blank_given, c.blank_given);
        EXPECT_EQ(h.blank, c.blank);
    }
}

// A blank value is given only when BLANK was read and a sample of that type can equal it. Samples
// of 8 bits are unsigned, 0 to 255, and wider integers are signed, so -1 is refused for 8 bits and
// 32768 for 16. Floating-point types never have one.
TEST(FitsBlankValue, AnIntegerTypeThatCanHoldIt)
{
    // The sums just outside the 32-bit range are made in 64 bits, because in 32 they would
    // overflow before being stored.
    const struct {
        int bitpix;
        int blank_given;
        int64_t blank;
        bool want_given;
    } cases[] = {
        {16, 0, 0, false},        {8, 1, 0, true},
        {8, 1, 255, true},        {8, 1, -1, false},
        {8, 1, 256, false},       {16, 1, -32768, true},
        {16, 1, 32767, true},     {16, 1, 32768, false},
        {16, 1, -32769, false},   {32, 1, INT32_MIN, true},
        {32, 1, INT32_MAX, true}, {32, 1, (int64_t)INT32_MAX + 1, false},
        {32, 1, (int64_t)INT32_MIN - 1, false},
        // Every value is a 64-bit sample's, the smallest included.
        {64, 1, INT64_MIN, true}, {64, 1, INT64_MAX, true},
        {64, 1, 0, true},         {64, 0, 0, false},
        {-32, 1, 0, false},       {-64, 1, -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("bitpix " + std::to_string(c.bitpix) + ", BLANK " +
                     std::to_string(c.blank));
        fits_header h = fresh_header();
        h.bitpix = c.bitpix;
        h.blank_given = c.blank_given;
        h.blank = c.blank;
        const sample_blank b = fits_blank(&h);
        EXPECT_EQ(b.given, c.want_given);
        // The value means something only together with the flag, so it is left unchecked when no
        // blank is expected.
        if (c.want_given) {
            EXPECT_EQ(b.value, c.blank);
        }
    }
}

TEST(MatchCard, NeverLooksPastTheCard)
{
    // A card ending in "=" whose next bytes would be a number: the value
    // must not be taken from beyond the 80 characters.
    std::string two = std::string("BITPIX") + std::string(73, ' ') + "=" + "16" +
                      std::string(78, ' ');
    // The first 80 bytes of the stream, 6 + 73 + 1, end at the equals sign, and the 16 opens the
    // next card. The card goes through read_card, so its text is in the form match_card meets when
    // a header is read.
    char card[FITS_CARD_SIZE + 1];
    FILE *in = stream_from_bytes(two);
    read_card(in, card);
    fclose(in);
    fits_header h = fresh_header();
    match_card(card, &h);
    EXPECT_EQ(h.bitpix, 0);
}

// The five cards below count towards each total: 5 + 30 fillers + END are 36 cards of 80 bytes,
// exactly 2880. One more filler pushes END into a second block, which must then be consumed to its
// end.
TEST(ReadFitsHeader, ConsumesWholeBlocksAndStopsAtTheData)
{
    // 35 cards and END fill exactly one block; END as card 37 takes two.
    struct {
        const char *name;
        int filler_cards;
        size_t want_consumed;
    } cases[] = {
        {"END last card of block 1", 35 - 5, 2880},
        {"END first card of block 2", 36 - 5, 5760},
        {"END mid block 2", 50 - 5, 5760},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> cards = {
            fits_card("SIMPLE", "T"), fits_card("BITPIX", "16"),
            fits_card("NAXIS", "2"), fits_card("NAXIS1", "3"),
            fits_card("NAXIS2", "2")};
        for (int i = 0; i < c.filler_cards; i++)
            cards.push_back(fits_card("COMMENT filler"));
        std::string bytes = header_bytes(cards);
        // Checks the test's own bytes first, so that a wrong offset further down can only come
        // from the reader.
        ASSERT_EQ(bytes.size(), c.want_consumed);
        bytes += "\xA5";
        FILE *in = stream_from_bytes(bytes);
        fits_header h = fresh_header();
        read_fits_header(in, &h);
        EXPECT_EQ(ftell(in), (long)c.want_consumed);
        // The marker byte must come next: reading too little would give a padding blank here,
        // reading too much the end of the file.
        EXPECT_EQ(getc(in), 0xA5);
        EXPECT_EQ(h.simple, 1);
        EXPECT_EQ(h.bitpix, 16);
        EXPECT_EQ(h.naxis1, 3);
        fclose(in);
    }
}

TEST(ReadFitsHeader, CardsAfterEndInItsBlockCountAndLaterValuesWin)
{
    // BITPIX comes twice and ends as 16, the later value. The DATAMAX behind END still counts,
    // because the block is read to its end and its cards are all matched.
    std::string bytes = fits_card("SIMPLE", "T") + fits_card("BITPIX", "8") +
                        fits_card("BITPIX", "16") + fits_card("END") +
                        fits_card("DATAMAX", "99") + fits_card("SIMPLE", "F");
    // Six cards are 480 bytes; blanks fill up the block, as the reader takes whole blocks only.
    bytes.resize(2880, ' ');
    FILE *in = stream_from_bytes(bytes);
    fits_header h = fresh_header();
    read_fits_header(in, &h);
    fclose(in);
    EXPECT_EQ(h.bitpix, 16);
    EXPECT_EQ(h.datamax, 99.0);
    EXPECT_EQ(h.simple, 1); // a later SIMPLE F cannot clear it
}

// One record serves for several headers in turn, so a read has to reset it first and must not
// merely overwrite what the new cards mention.
TEST(ReadFitsHeader, SecondReadRestoresTheRecord)
{
    std::string bytes =
        image_header(16, {4, 3}, {fits_card("BZERO", "100"), fits_card("DATAMAX", "7")});
    fits_header h = fresh_header();
    FILE *in = stream_from_bytes(bytes);
    read_fits_header(in, &h);
    fclose(in);
    fits_header first = h;
    // BZERO and DATAMAX have cards that set them again. BSCALE and BLANK have none, so their
    // fields return to the starting values only if the reader resets them.
    h.datamax = 1;
    h.bzero = 2;
    h.bscale = 3;
    h.simple = 0;
    h.blank_given = 1; // as a BLANK card of the HDU read before leaves it
    h.blank = -1;
    in = stream_from_bytes(bytes);
    read_fits_header(in, &h);
    fclose(in);
    // Comparing the whole record also catches a field that is not named in this test.
    EXPECT_EQ(memcmp(&h, &first, sizeof h), 0);
    EXPECT_EQ(h.datamin, FITS_NO_DATAMIN);
}

TEST(ReadFitsHeaderDeathTest, MissingEndAndEmptyInputFail)
{
    // Two full blocks without END make the reader run on until the input is used up. The other
    // inputs end sooner, with no bytes at all or in the middle of the first card.
    std::string no_end = fits_card("SIMPLE", "T");
    no_end.resize(2880 * 2, ' ');
    const std::string inputs[] = {no_end, "", fits_card("SIMPLE", "T").substr(0, 40)};
    for (const std::string &bytes : inputs) {
        // The reader ends the process on failure, so each input runs in a child process. Reaching
        // exit(0) means the bad header was accepted, and the test fails.
        EXPECT_EXIT(
            {
                FILE *in = stream_from_bytes(bytes);
                fits_header h = fresh_header();
                read_fits_header(in, &h);
                exit(0);
            },
            testing::ExitedWithCode(1), "error reading header");
    }
}
