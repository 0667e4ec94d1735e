// pm_openr's input: gzip data decompressed as it is read, plain data given
// back unchanged, whatever the size of each read.
#include "imagelib.h"

#include "test_support.h"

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
    for (const std::string &bytes : {std::string(""), std::string("\x1F"),
                                     std::string("\x1F\x8A rest"), std::string("S")}) {
        SCOPED_TRACE(bytes.size());
        FILE *in = pm_openr(write_temp_file("short.bin", bytes).c_str());
        EXPECT_EQ(read_all_unevenly(in), bytes);
        pm_close(in);
    }
}
