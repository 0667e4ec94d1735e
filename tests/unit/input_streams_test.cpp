// pm_openr's input: gzip and bzip2 data decompressed as it is read, plain
// data given back unchanged, whatever the size of each read.
#include "imagelib.h"

#include "files.h"
#include "fits_bytes.h"

#include <gtest/gtest.h>

// Bytes that do not repeat in any short period, so a byte lost or doubled
// at a buffer or member boundary shows.
static std::string patterned_bytes(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// Reads the whole stream with reads of changing sizes, getc among them.
static std::string read_all_unevenly(FILE *in)
{
    static const size_t sizes[] = {1, 7, 80, 2880, 65536, 100000, 3};
    std::string got;
    std::vector<char> buf(100000);
    for (size_t turn = 0;; turn++) {
        size_t n = sizes[turn % (sizeof sizes / sizeof sizes[0])];
        if (n == 1) {
            int c = getc(in);
            if (c == EOF)
                break;
            got.push_back((char)c);
            continue;
        }
        size_t r = fread(buf.data(), 1, n, in);
        got.append(buf.data(), r);
        if (r < n)
            break;
    }
    return got;
}

TEST(OpenInput, GivesTheDecompressedOrPlainBytesExactly)
{
    const std::string data = patterned_bytes(300000);
    const struct {
        const char *name;
        std::string file;
    } cases[] = {
        {"plain", data},
        {"one gzip member", gzip_member(data)},
        {"members split at odd places",
         gzip_member(data.substr(0, 1)) + gzip_member(data.substr(1, 70000)) +
             gzip_member("") + gzip_member(data.substr(70001))},
        {"stored blocks, then bytes that are no member", gzip_member(data, 0) + "\x1F"},
        {"one bzip2 stream", bzip2_stream(data)},
        // Block size 1: a stream of several blocks, each decoded whole
        // before any of it is given.
        {"bzip2 streams split at odd places, several blocks each",
         bzip2_stream(data.substr(0, 1), 1) + bzip2_stream(data.substr(1, 250000), 1) +
             bzip2_stream("") + bzip2_stream(data.substr(250001), 2)},
        {"bzip2, then bytes that are no stream", bzip2_stream(data) + "BZh0" + std::string(100, 'x')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FILE *in = pm_openr(write_temp_file("input.bin", c.file).c_str());
        std::string got = read_all_unevenly(in);
        EXPECT_TRUE(feof(in));
        EXPECT_FALSE(ferror(in));
        pm_close(in);
        ASSERT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
    }
}

TEST(OpenInput, ShortInputsKeepEveryByte)
{
    // The first signature byte alone, or followed by anything but the
    // second, is plain data and must come back whole.
    // So must the beginnings of the other signatures, each cut short or
    // left at its last byte.
    for (const std::string &bytes :
         {std::string(""), std::string("\x1F"), std::string("\x1F\x8A rest"), std::string("S"),
          std::string("B"), std::string("BZ"), std::string("BZh"), std::string("BZh0 rest"),
          std::string("BZ\x00 rest"), std::string("\xFD" "7zX"),
          std::string("\xFD" "7zXZ\x01 rest", 11), std::string("\x28\xB5\x2F"),
          std::string("\x28\xB5\x2F\xFE rest"), std::string("\x1F\x9C rest")}) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        FILE *in = pm_openr(write_temp_file("short.bin", bytes).c_str());
        EXPECT_EQ(read_all_unevenly(in), bytes);
        pm_close(in);
    }
}

TEST(OpenInput, Bzip2CutShortGivesWhatItsWholeBlocksHold)
{
    // A stream cut inside its end-of-stream marker still holds its last
    // block whole, which the decoder gives only after the source has ended:
    // every byte comes back.  Cut inside the second of two streams, the
    // first one's bytes and nothing wrong come back.
    const std::string data = patterned_bytes(150000);
    const std::string whole = bzip2_stream(data, 1);
    const std::string two = bzip2_stream(data.substr(0, 40000)) + bzip2_stream(data.substr(40000));
    const struct {
        const char *name;
        std::string file;
        size_t at_least;
    } cases[] = {
        {"end-of-stream marker cut", whole.substr(0, whole.size() - 10), data.size()},
        {"second stream cut in half", two.substr(0, two.size() - 2000), 40000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FILE *in = pm_openr(write_temp_file("cut.bz2", c.file).c_str());
        std::string got = read_all_unevenly(in);
        pm_close(in);
        EXPECT_GE(got.size(), c.at_least);
        EXPECT_TRUE(got == data.substr(0, got.size()));
    }
}

// The output of the bzip2 command, where it is installed: the fixtures are
// the data it makes, and what it decompresses is what pm_openr gives.
static std::string command_output(const std::string &command)
{
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "";
    std::string out;
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, got);
    pclose(p);
    return out;
}

TEST(OpenInput, Bzip2AgreesWithTheBzip2Command)
{
    if (system("command -v bzip2 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "bzip2 is not installed";
    const std::string data = patterned_bytes(250000);
    const std::string plain = write_temp_file("plain.bin", data);
    EXPECT_TRUE(command_output("bzip2 -9 -c < " + plain) == bzip2_stream(data, 9));
    EXPECT_TRUE(command_output("bzip2 -1 -c < " + plain) == bzip2_stream(data, 1));

    const std::string multi = write_temp_file(
        "multi.bz2", bzip2_stream(data.substr(0, 99999), 1) + bzip2_stream(data.substr(99999)) +
                         std::string(300, '\0'));
    const std::string reference = command_output("bzip2 -dc < " + multi + " 2>/dev/null");
    FILE *in = pm_openr(multi.c_str());
    std::string got = read_all_unevenly(in);
    pm_close(in);
    ASSERT_EQ(reference.size(), data.size());
    EXPECT_TRUE(got == reference);
}
