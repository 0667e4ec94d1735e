/*
 * Walks the HDUs of a FITS file held in a string until a header says ZIMAGE = T, then cuts the
 * bytes of each tile out of that table's heap. fz_keyword supplies the header values, field_bytes
 * turns the TFORMs into the offset of the wanted column, and be reads the descriptors found there.
 * HDUs before the table are skipped by computing their size from the header.
 */
#include "fz_tiles.h"

#include <cstdint>
#include <stdexcept>

static const size_t CARD = 80, BLOCK = 2880;

std::string fz_keyword(const std::string &header, const std::string &keyword)
{
    // The first matching card wins; a trailing piece shorter than a card is not looked at.
    for (size_t at = 0; at + CARD <= header.size(); at += CARD) {
        const std::string card = header.substr(at, CARD);
        std::string name = card.substr(0, 8);
        name.erase(name.find_last_not_of(' ') + 1);
        // Requiring "= " in columns 9 and 10 passes over cards that carry no value, such as
        // COMMENT text.
        if (name != keyword || card.compare(8, 2, "= ") != 0)
            continue;
        std::string value = card.substr(10);
        const size_t slash = value.find('/');
        // A slash starts the card's comment only when there is no quote; with one, as in 'a/b',
        // the slash may belong to the string, and the closing quote ends the value instead.
        if (value.find('\'') == std::string::npos && slash != std::string::npos)
            value.erase(slash);
        const size_t first = value.find_first_not_of(' ');
        if (first == std::string::npos)
            return "";
        value.erase(0, first);
        if (value[0] == '\'') {
            const size_t end = value.find('\'', 1);
            value = value.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        }
        value.erase(value.find_last_not_of(' ') + 1);
        return value;
    }
    return "";
}

static uint64_t be(const std::string &s, size_t at, int bytes)
{
    uint64_t v = 0;
    // Without the unsigned char cast, bytes from 0x80 up could be sign-extended and spoil the
    // higher bits. Bytes 01 02 give 1 * 256 + 2 = 258; at() throws past the end of the string.
    for (int i = 0; i < bytes; i++)
        v = v << 8 | (unsigned char)s.at(at + (size_t)i);
    return v;
}

// The bytes of one element of a TFORM's type letter.
static int element_bytes(char type)
{
    switch (type) {
    case 'B': case 'L': case 'X': case 'A': return 1;
    case 'I': return 2;
    case 'J': case 'E': return 4;
    case 'K': case 'D': case 'C': return 8;
    case 'M': return 16;
    default: throw std::runtime_error(std::string("unknown TFORM type ") + type);
    }
}

// The bytes of one field of a TFORM in a row: a repeat then a type letter.
static size_t field_bytes(const std::string &tform, char *array, char *element)
{
    size_t i = 0;
    long repeat = 0;
    bool digits = false;
    // A missing repeat means 1, but a written 0 stays 0 and gives a field of no bytes. "3J" takes
    // 12 bytes.
    while (i < tform.size() && isdigit((unsigned char)tform[i])) {
        repeat = repeat * 10 + (tform[i++] - '0');
        digits = true;
    }
    if (!digits)
        repeat = 1;
    const char type = tform.at(i);
    *array = 0;
    // The row holds only a descriptor, two 32-bit numbers for 'P' and two 64-bit ones for 'Q'.
    // "1PB(1000)" thus takes 8 bytes with element 'B'. element is set for these two types alone.
    if (type == 'P' || type == 'Q') {
        *array = type;
        *element = tform.at(i + 1);
        return (size_t)repeat * (type == 'P' ? 8 : 16);
    }
    return (size_t)repeat * (size_t)element_bytes(type);
}

fz_tile_table fz_tiles(const std::string &fz)
{
    size_t at = 0;
    while (at < fz.size()) {
        size_t end = at;
        while (end + CARD <= fz.size() && fz.compare(end, 3, "END") != 0)
            end += CARD;
        // No END card before the bytes ran out: the walk stops and the function throws at its end.
        if (end + CARD > fz.size())
            break;
        const size_t header_end = (end + CARD + BLOCK - 1) / BLOCK * BLOCK;
        const std::string header = fz.substr(at, end + CARD - at);
        const long long naxis = std::stoll(fz_keyword(header, "NAXIS"));
        // NAXIS 0 means no data, so the product must then start at 0 rather than 1.
        long long data = naxis > 0 ? 1 : 0;
        for (long long i = 1; i <= naxis; i++)
            data *= std::stoll(fz_keyword(header, "NAXIS" + std::to_string(i)));
        const long long bitpix = std::stoll(fz_keyword(header, "BITPIX"));
        // BITPIX is negative for floating-point samples: -32 gives 4 bytes each.
        data *= bitpix < 0 ? -bitpix / 8 : bitpix / 8;
        const std::string pcount = fz_keyword(header, "PCOUNT");
        const long long heap = pcount.empty() ? 0 : std::stoll(pcount);
        if (fz_keyword(header, "ZIMAGE") == "T") {
            const long long row_bytes = std::stoll(fz_keyword(header, "NAXIS1"));
            const long long rows = std::stoll(fz_keyword(header, "NAXIS2"));
            const int fields = std::stoi(fz_keyword(header, "TFIELDS"));
            size_t offset = 0, column_at = 0;
            char array = 0, element = 0;
            bool found = false;
            for (int f = 1; f <= fields && !found; f++) {
                char a = 0, e = 0;
                const size_t bytes =
                    field_bytes(fz_keyword(header, "TFORM" + std::to_string(f)), &a, &e);
                if (fz_keyword(header, "TTYPE" + std::to_string(f)) == "COMPRESSED_DATA") {
                    // offset is the summed width of the columns before this one, so it is taken
                    // before this column's own width is added.
                    column_at = offset;
                    array = a;
                    element = e;
                    found = true;
                }
                offset += bytes;
            }
            if (!found || array == 0)
                throw std::runtime_error("no COMPRESSED_DATA array column");
            const std::string theap = fz_keyword(header, "THEAP");
            const size_t table = header_end;
            // THEAP counts from the start of the table and allows a gap before the heap; without
            // it the heap follows the last row.
            const size_t heap_at = table + (theap.empty() ? (size_t)(row_bytes * rows)
                                                          : (size_t)std::stoll(theap));
            fz_tile_table t;
            t.header = header;
            const int width = array == 'P' ? 4 : 8;
            for (long long r = 0; r < rows; r++) {
                const size_t d = table + (size_t)(r * row_bytes) + column_at;
                // A descriptor is the element count, then the offset into the heap. The count is
                // not in bytes: 10 elements of type 'I' are 20 bytes.
                const uint64_t count = be(fz, d, width), where = be(fz, d + width, width);
                const size_t bytes = (size_t)count * (size_t)element_bytes(element);
                t.tiles.push_back(fz.substr(heap_at + where, bytes));
            }
            return t;
        }
        // The heap belongs to the data, so both are summed before rounding up to a block: 2881
        // bytes move the next header 5760 bytes on from header_end.
        at = header_end + (size_t)((data + heap + (long long)BLOCK - 1) / (long long)BLOCK) * BLOCK;
    }
    throw std::runtime_error("no tile-compressed HDU");
}
