// The sample readers: every type, exact byte counts, short reads.
#include "fits_sample.h"

#include "files.h"
#include "fits_bytes.h"

#include <cmath>
#include <gtest/gtest.h>

// One stored sample, its bytes in big-endian order, and the double it must be read as.
struct sample_case {
    const char *name;
    int bitpix;
    std::string bytes;
    double want;
};

// Bytes that contain a zero are given with their length, since a plain literal would end at the
// first zero. The largest 64-bit integer has no double of its own and rounds up to 2^63.
static const sample_case cases[] = {
    {"u8 FF", 8, "\xFF", 255.0},
    {"u8 00", 8, std::string(1, '\0'), 0.0},
    {"s16 FFFE", 16, "\xFF\xFE", -2.0},
    {"s16 8000", 16, std::string("\x80\x00", 2), -32768.0},
    {"s16 0100", 16, std::string("\x01\x00", 2), 256.0},
    {"s16 7FFF", 16, "\x7F\xFF", 32767.0},
    {"s32 00010000", 32, std::string("\x00\x01\x00\x00", 4), 65536.0},
    {"s32 FFFFFFFF", 32, "\xFF\xFF\xFF\xFF", -1.0},
    {"s32 80000000", 32, std::string("\x80\x00\x00\x00", 4), -2147483648.0},
    {"s64 FFFFFFFFFFFFFFFF", 64, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", -1.0},
    {"s64 8000000000000000", 64, std::string("\x80\0\0\0\0\0\0\0", 8), -9223372036854775808.0},
    {"s64 0000000100000000", 64, std::string("\0\0\0\x01\0\0\0\0", 8), 4294967296.0},
    // 2^53 + 1 rounds to 2^53 (a tie, to the even neighbour); 2^53 + 3 to
    // 2^53 + 4.
    {"s64 2^53 + 1", 64, std::string("\0\x20\0\0\0\0\0\x01", 8), 9007199254740992.0},
    {"s64 2^53 + 3", 64, std::string("\0\x20\0\0\0\0\0\x03", 8), 9007199254740996.0},
    {"s64 7FFFFFFFFFFFFFFF", 64, "\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9223372036854775808.0},
    {"f32 1.0", -32, std::string("\x3F\x80\x00\x00", 4), 1.0},
    {"f32 -0.15625", -32, std::string("\xBE\x20\x00\x00", 4), -0.15625},
    {"f32 inf", -32, std::string("\x7F\x80\x00\x00", 4), HUGE_VAL},
    {"f64 -2.0", -64, std::string("\xC0\x00\x00\x00\x00\x00\x00\x00", 8), -2.0},
    {"f64 1/3", -64, std::string("\x3F\xD5\x55\x55\x55\x55\x55\x55", 8), 1.0 / 3.0},
};

// The marker behind each sample shows that exactly the sample's own bytes were consumed.
TEST(ReadValue, DecodesEachTypeAndStopsAtItsEnd)
{
    for (const sample_case &c : cases) {
        SCOPED_TRACE(c.name);
        FILE *in = stream_from_bytes(c.bytes + "\xA5"); // sentinel
        double v = 0;
        read_value(in, c.bitpix, &v);
        EXPECT_EQ(v, c.want);
        EXPECT_EQ(getc(in), 0xA5);
        fclose(in);
    }
}

// NaN is unequal even to itself, so it cannot stand in the table above, which compares with
// EXPECT_EQ.
TEST(ReadValue, NanIsPassedOn)
{
    for (int bitpix : {-32, -64}) {
        std::string bytes = bitpix == -32 ? std::string("\x7F\xC0\x00\x00", 4)
                                          : std::string("\x7F\xF8\0\0\0\0\0\0", 8);
        FILE *in = stream_from_bytes(bytes);
        double v = 0;
        read_value(in, bitpix, &v);
        EXPECT_TRUE(std::isnan(v));
        fclose(in);
    }
}

TEST(ReadValues, MatchesOneAtATimeAcrossChunks)
{
    // More samples than one internal chunk holds, for every type.
    for (int bitpix : {8, 16, 32, 64, -32, -64}) {
        SCOPED_TRACE(bitpix);
        std::vector<double> values;
        // Integer types get whole numbers from 0 to 20010, which fit 16 bits. Floating-point types
        // get the same numbers less 10000.5, so they include negatives and halves, all exact in a
        // 32-bit float. That allows the comparison with the original values to be exact.
        for (int i = 0; i < 70000; i++)
            values.push_back(bitpix == 8 ? i % 256 : (i * 37 % 20011) - 10000.5 * (bitpix < 0));
        std::string bytes = encode_samples(bitpix, values) + "\xA5";
        // Two streams over the same bytes keep the bulk and the single reads from moving each
        // other's position.
        FILE *bulk = stream_from_bytes(bytes);
        FILE *single = stream_from_bytes(bytes);
        std::vector<double> got(values.size());
        read_values(bulk, bitpix, got.data(), got.size());
        for (size_t i = 0; i < values.size(); i++) {
            double one;
            read_value(single, bitpix, &one);
            // ASSERT ends the test at the first wrong sample instead of reporting up to 70000 of
            // them.
            ASSERT_EQ(got[i], one) << i;
            ASSERT_EQ(got[i], values[i]) << i;
        }
        EXPECT_EQ(getc(bulk), 0xA5);
        fclose(bulk);
        fclose(single);
    }
}

// The short inputs lack just one byte: one of two for a 16-bit sample, and seven of eight for two
// 32-bit ones, where the first sample is still complete. The last input has bytes to read but a
// BITPIX of 12, which must give its own message.
TEST(ReadValueDeathTest, ShortReadsAndStrangeBitpix)
{
    EXPECT_EXIT(
        {
            FILE *in = stream_from_bytes("\x01");
            double v;
            read_value(in, 16, &v);
            exit(0);
        },
        testing::ExitedWithCode(1), "EOF / read error");
    EXPECT_EXIT(
        {
            FILE *in = stream_from_bytes(std::string(7, '\1'));
            double v[2];
            read_values(in, 32, v, 2);
            exit(0);
        },
        testing::ExitedWithCode(1), "EOF / read error");
    EXPECT_EXIT(
        {
            FILE *in = stream_from_bytes("\x01\x02");
            double v;
            read_value(in, 12, &v);
            exit(0);
        },
        testing::ExitedWithCode(1), "Strange bitpix in read_value");
}
