// PLIO decoding of one tile: a line list's header, then its instructions,
// each a 16-bit word with an opcode in the top 4 bits and 12 bits of data.
//
// Words count from 1 in a list.  A list whose third word is positive is of
// the old layout: that word is the list's length and the instructions
// start at the fourth.  Otherwise the third word is the layout's version
// (-100), the second the header's length, and the fourth and fifth the
// list's length (its low 15 bits, then the rest); the instructions follow
// the header.
//
// The decoder keeps a value, 1 at the start, and writes the pixels in
// order.  Opcodes: 0 a run of data zeros; 1 sets the value to data plus the
// next word times 4096 (that word is not an instruction); 2 and 3 add data
// to the value and subtract it; 4 a run of data pixels of the value; 5 a
// run of data - 1 zeros then one pixel of the value; 6 and 7 add and
// subtract as 2 and 3, then write one pixel of the value.
#include "tile_plio.h"

#include <cstdint>

// The values a list can set: the next word (at most 32767) times 4096,
// plus 12 bits.  PLIO's writers keep to 0..2^24.
static const long long PLIO_VALUE_LIMIT = 32768LL * 4096;

static const int PLIO_VERSION = -100;

// The old layout's header, and the least header of the current one (up to
// its length words).
static const long long PLIO_OLD_HEADER = 3;
static const long long PLIO_LEAST_HEADER = 5;

// A word that the encoder writes in place of a run of 4095 zeros followed
// by one pixel: adding 1 to the run's count carries into the opcode,
// making it "add 0 and write a pixel".  The decoders of the field have
// always read it so, which leaves the list 4095 pixels short, filled with
// zeros at the end.  Only that carry writes this word.
static const int PLIO_CARRIED_RUN = 0x6000;
static const long long PLIO_CARRY_LOSS = 4095;

static inline int plio_word(const unsigned char *words, long long at)
{
    return (int16_t)(uint16_t)(words[2 * at - 2] << 8 | words[2 * at - 1]);
}

// Reads the header: the list's length and its first instruction, both
// within count words.  False when the header is not a line list's or the
// list is longer than count.
static bool plio_header(const unsigned char *words, long long count, long long *length,
                        long long *first)
{
    if (count < PLIO_OLD_HEADER)
        return false;
    const int third = plio_word(words, 3);
    if (third > 0) {
        *length = third;
        *first = PLIO_OLD_HEADER + 1;
        return third >= PLIO_OLD_HEADER && third <= count;
    }
    if (third != PLIO_VERSION || count < PLIO_LEAST_HEADER)
        return false;
    const long long header = plio_word(words, 2);
    const long long low = plio_word(words, 4), high = plio_word(words, 5);
    if (header < PLIO_LEAST_HEADER || low < 0 || high < 0)
        return false;
    *length = high * 32768 + low;
    *first = header + 1;
    return *length >= header && *length <= count;
}

int plio_decode(const unsigned char *words, long long count, long long pixels, int32_t *out)
{
    long long length, first;
    if (pixels < 0 || !plio_header(words, count, &length, &first))
        return 0;
    long long x = 0;      // the next pixel
    long long value = 1;
    long long carried = 0; // words of PLIO_CARRIED_RUN seen
    for (long long at = first; at <= length; at++) {
        const int word = plio_word(words, at);
        if (word < 0)
            return 0; // no opcode of 8 and more, no data wider than 12 bits
        const int opcode = word >> 12;
        const long long data = word & 4095;
        long long run = 0;      // pixels this instruction writes
        long long zeros = 0;    // of which zeros, the first ones
        switch (opcode) {
        case 0:
            run = zeros = data;
            break;
        case 1:
            if (at + 1 > length)
                return 0;
            at++;
            value = (long long)plio_word(words, at) * 4096 + data;
            break;
        case 2:
            value += data;
            break;
        case 3:
            value -= data;
            break;
        case 4:
            run = data;
            break;
        case 5:
            run = data;
            zeros = data > 0 ? data - 1 : 0;
            break;
        case 6:
            carried += word == PLIO_CARRIED_RUN;
            value += data;
            run = 1;
            break;
        default: // 7
            value -= data;
            run = 1;
            break;
        }
        if (value < 0 || value >= PLIO_VALUE_LIMIT)
            return 0;
        if (run > pixels - x)
            return 0;
        const long long zeros_end = x + zeros, end = x + run;
        for (; x < zeros_end; x++)
            out[x] = 0;
        for (; x < end; x++)
            out[x] = (int32_t)value;
    }
    if (pixels - x != carried * PLIO_CARRY_LOSS)
        return 0;
    for (; x < pixels; x++)
        out[x] = 0;
    return 1;
}
