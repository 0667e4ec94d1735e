/*
 * Builds FITS data as strings from the bottom up: text becomes 80-character cards, cards become
 * headers filled with blanks to whole blocks, and samples follow, filled with zeros. Both sample
 * encoders end in the same big-endian writer, so values and raw bit patterns are laid out alike.
 * The compression functions wrap arbitrary bytes and throw std::runtime_error when zlib or libbz2
 * reports a failure.
 */
#include "fits_bytes.h"

#include "fits_samples.h"

#include <cstdio>
#include <stdexcept>
#include <utility>
// The input of deflate is read, never written: zlib declares it const.
#define ZLIB_CONST
#include <bzlib.h>
#include <zlib.h>

std::string fits_card(const std::string &text)
{
    // Longer text is cut at 80, since one overlong card would shift all the cards after it.
    std::string c = text.substr(0, 80);
    c.resize(80, ' ');
    return c;
}

std::string fits_card(const std::string &key, const std::string &value)
{
    char buf[128];
    // The keyword takes columns 1 to 8, "= " columns 9 and 10, and the value ends at 8 + 2 + 20 =
    // 30. A value over 20 characters is not cut here but runs on past column 30.
    snprintf(buf, sizeof buf, "%-8s= %20s", key.c_str(), value.c_str());
    return fits_card(std::string(buf));
}

std::string header_bytes(const std::vector<std::string> &cards)
{
    std::string h;
    // Cards are joined as they are, so each must already be 80 characters long.
    for (const std::string &c : cards)
        h += c;
    h += fits_card("END");
    // Rounds up to a multiple of 2880. Six cards, END included, are 480 bytes and grow to 2880; 36
    // cards are exactly 2880 and gain nothing; 37 cards are 2960 and grow to 5760.
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    return h;
}

std::string image_header(int bitpix, const std::vector<int> &axes,
                         const std::vector<std::string> &extra)
{
    std::vector<std::string> cards = {
        fits_card("SIMPLE", "T"), fits_card("BITPIX", std::to_string(bitpix)),
        fits_card("NAXIS", std::to_string(axes.size()))};
    // axes[0] becomes NAXIS1, the axis that varies fastest in the data; the keywords count from 1.
    for (size_t i = 0; i < axes.size(); i++)
        cards.push_back(fits_card("NAXIS" + std::to_string(i + 1),
                                  std::to_string(axes[i])));
    cards.insert(cards.end(), extra.begin(), extra.end());
    return header_bytes(cards);
}

std::string extension_header(const std::string &xtension, int bitpix,
                             const std::vector<int> &axes,
                             const std::vector<std::string> &extra, long long pcount,
                             long long gcount)
{
    char value[80];
    // Formatted apart from the two-argument fits_card, which would right-align the value: here a
    // quoted string starts right after "= ", in column 11, where FITS expects it.
    snprintf(value, sizeof value, "XTENSION= %s", xtension.c_str());
    std::vector<std::string> cards = {
        fits_card(value), fits_card("BITPIX", std::to_string(bitpix)),
        fits_card("NAXIS", std::to_string(axes.size()))};
    for (size_t i = 0; i < axes.size(); i++)
        cards.push_back(fits_card("NAXIS" + std::to_string(i + 1),
                                  std::to_string(axes[i])));
    cards.push_back(fits_card("PCOUNT", std::to_string(pcount)));
    cards.push_back(fits_card("GCOUNT", std::to_string(gcount)));
    cards.insert(cards.end(), extra.begin(), extra.end());
    return header_bytes(cards);
}

std::vector<std::string> range_cards(const std::string &lo, const std::string &hi,
                                     std::vector<std::string> before)
{
    before.push_back(fits_card("DATAMIN", lo));
    before.push_back(fits_card("DATAMAX", hi));
    return before;
}

std::vector<std::string> range_cards(double lo, double hi, std::vector<std::string> before)
{
    char a[64], b[64];
    // 17 significant digits are enough to read the same double back: 0.1 is written as
    // 0.10000000000000001.
    snprintf(a, sizeof a, "%.17g", lo);
    snprintf(b, sizeof b, "%.17g", hi);
    return range_cards(std::string(a), std::string(b), std::move(before));
}

std::string gzip_member(const std::string &data, int level)
{
    z_stream z = {};
    // 15-bit window plus 16: a gzip wrapper.
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound is an upper limit for the whole output, so the single Z_FINISH call below has
    // room to end the stream; total_out then gives the true length.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = (const Bytef *)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef *)&out[0];
    z.avail_out = (uInt)out.size();
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string gzip_member_then_zeros(const std::string &head, unsigned long long zeros)
{
    z_stream z = {};
    // Level 1 with run-length matches only: zeros go as fast as they can.
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_RLE) != Z_OK)
        throw std::runtime_error("deflateInit2");
    static const std::string chunk(1 << 20, '\0');
    std::string out;
    unsigned char buf[1 << 16];
    // Deflates what is given, keeping all that comes out; flush Z_FINISH
    // last.
    auto feed = [&](const std::string &data, size_t size, int flush) {
        z.next_in = (const Bytef *)data.data();
        z.avail_in = (uInt)size;
        // A full output buffer may mean that more is pending, so deflate is called again even with
        // no input left. If nothing was pending that call returns Z_BUF_ERROR, which is harmless;
        // hence only Z_STREAM_ERROR throws.
        do {
            z.next_out = buf;
            z.avail_out = sizeof buf;
            if (deflate(&z, flush) == Z_STREAM_ERROR)
                throw std::runtime_error("deflate");
            out.append((const char *)buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0 || z.avail_in > 0);
    };
    feed(head, head.size(), Z_NO_FLUSH);
    // The strict comparison leaves the last 1 to 1048576 zeros for the Z_FINISH call: 3 MiB are
    // fed as two chunks here and one below. With no zeros at all, the last call gets empty input
    // and still ends the stream.
    for (; zeros > chunk.size(); zeros -= chunk.size())
        feed(chunk, chunk.size(), Z_NO_FLUSH);
    feed(chunk, (size_t)zeros, Z_FINISH);
    deflateEnd(&z);
    return out;
}

std::string bzip2_stream(const std::string &data, int block_size)
{
    // The worst case libbz2 documents: 1% larger, plus 600 bytes.
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    // libbz2 takes the input through a pointer that is not const.
    std::string in = data;
    // Holds the room in out on the way in and the length of the compressed stream on the way back.
    unsigned int size = (unsigned int)out.size();
    if (BZ2_bzBuffToBuffCompress(&out[0], &size, &in[0],
                                 (unsigned int)data.size(), block_size, 0, 0) != BZ_OK)
        throw std::runtime_error("BZ2_bzBuffToBuffCompress");
    out.resize(size);
    return out;
}

std::string encode_sample_bits(int bitpix, const std::vector<uint64_t> &bits)
{
    // This check also serves encode_samples: sample_bits treats an unknown bitpix like -64, and
    // the bad value is refused only here.
    const int size = encoded_sample_size(bitpix);
    if (size == 0)
        throw std::invalid_argument("bitpix");
    std::string out(bits.size() * size, '\0');
    unsigned char *at = (unsigned char *)&out[0];
    for (uint64_t b : bits) {
        put_sample_bits(at, b, size);
        at += size;
    }
    return out;
}

std::string encode_samples(int bitpix, const std::vector<double> &values)
{
    std::vector<uint64_t> bits;
    bits.reserve(values.size());
    for (double v : values)
        bits.push_back(sample_bits(bitpix, v));
    return encode_sample_bits(bitpix, bits);
}

std::string raw_bytes(std::initializer_list<int> values)
{
    std::string s;
    // The cast keeps the low eight bits, so 255 is stored as byte 0xFF whether char is signed or
    // not.
    for (int v : values)
        s.push_back((char)v);
    return s;
}

std::string fits_image(int bitpix, const std::vector<int> &axes,
                       const std::vector<double> &values,
                       const std::vector<std::string> &extra)
{
    return image_header(bitpix, axes, extra) + pad_block(encode_samples(bitpix, values));
}

std::string pad_block(const std::string &data)
{
    std::string d = data;
    // The same rounding as in header_bytes, with zeros: 18 bytes grow to 2880, while empty data
    // and whole blocks stay as they are.
    d.resize((d.size() + 2879) / 2880 * 2880, '\0');
    return d;
}

std::string color_cube_fits()
{
    std::vector<double> v;
    // Values are pushed in file order, columns fastest, then rows, then planes: the first plane
    // holds 10 to 15 and the last 30 to 35.
    for (int plane = 0; plane < 3; plane++)
        for (int i = 0; i < 6; i++)
            v.push_back(10 * (plane + 1) + i);
    return fits_image(8, {3, 2, 3}, v,
                      range_cards("0", "255"));
}
