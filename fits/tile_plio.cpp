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

#include <algorithm>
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

// Nearly every instruction of a list of noisy pixels is a lone pixel
// (opcodes 6 and 7), so the decoder takes stretches of them in a loop of
// its own: a stretch is at most as many words as there are pixels left, so
// none of them needs a check of its own, and the values it sets are or-ed
// together and tested once at its end.  Every value a list can hold is
// below 2^27 = PLIO_VALUE_LIMIT, and a stretch of at most PLIO_STRETCH
// steps of at most 4095 from one cannot leave int32_t, so a value out of
// range leaves a bit outside 0..2^27 - 1 in what is or-ed.  Any other
// instruction, the carried word, and a lone pixel where a stretch stops,
// is decoded with its checks on its own.
static const long long PLIO_STRETCH = 65536;
static const int32_t PLIO_OUTSIDE = ~(int32_t)(PLIO_VALUE_LIMIT - 1);

static inline unsigned plio_unsigned(const unsigned char *w)
{
    return (unsigned)w[0] << 8 | w[1];
}

static inline void plio_fill(int32_t *to, long long n, int32_t value)
{
    for (long long i = 0; i < n; i++)
        to[i] = value;
}

int plio_decode(const unsigned char *words, long long count, long long pixels, int32_t *out)
{
    long long length, first;
    if (pixels < 0 || !plio_header(words, count, &length, &first))
        return 0;
    const unsigned char *w = words + 2 * (first - 1); // the next word
    const unsigned char *const w_end = words + 2 * length;
    int32_t *o = out; // the next pixel
    int32_t *const o_end = out + pixels;
    int32_t value = 1;
    long long carried = 0; // words of PLIO_CARRIED_RUN seen
    while (w < w_end) {
        // A stretch of lone pixels.
        long long n = std::min((long long)(w_end - w) / 2, (long long)(o_end - o));
        n = std::min(n, PLIO_STRETCH);
        const unsigned char *const stop = w + 2 * n;
        int32_t seen = 0;
        while (w < stop) {
            const unsigned word = plio_unsigned(w);
            // Opcodes 6 and 7, but for the carried word, counted below.
            if (word - (PLIO_CARRIED_RUN + 1) > 0x7FFFu - (PLIO_CARRIED_RUN + 1))
                break;
            const int32_t data = (int32_t)(word & 4095);
            const int32_t minus = 6 - (int32_t)(word >> 12); // opcode 7: all ones
            value += (data ^ minus) - minus;
            seen |= value;
            *o++ = value;
            w += 2;
        }
        if (seen & PLIO_OUTSIDE)
            return 0;
        if (w == w_end)
            break;
        // One instruction, any opcode.
        const unsigned word = plio_unsigned(w);
        w += 2;
        if (word & 0x8000)
            return 0; // no opcode of 8 and more, no data wider than 12 bits
        const int32_t data = (int32_t)(word & 4095);
        const long long left = o_end - o;
        switch (word >> 12) {
        case 0:
            if (data > left)
                return 0;
            plio_fill(o, data, 0);
            o += data;
            break;
        case 1:
            if (w == w_end)
                return 0;
            // At most 32767 * 4096 + 4095, below the limit; below 0 when
            // the word is negative.
            value = (int32_t)(int16_t)(uint16_t)plio_unsigned(w) * 4096 + data;
            w += 2;
            if (value < 0)
                return 0;
            break;
        case 2:
            value += data;
            if (value >= PLIO_VALUE_LIMIT)
                return 0;
            break;
        case 3:
            value -= data;
            if (value < 0)
                return 0;
            break;
        case 4:
            if (data > left)
                return 0;
            plio_fill(o, data, value);
            o += data;
            break;
        case 5:
            if (data > left)
                return 0;
            if (data > 0) {
                plio_fill(o, data - 1, 0);
                o[data - 1] = value;
                o += data;
            }
            break;
        default: // 6 and 7, where a stretch stopped
            if (left < 1)
                return 0;
            carried += word == PLIO_CARRIED_RUN;
            value += word >> 12 == 6 ? data : -data;
            if (value < 0 || value >= PLIO_VALUE_LIMIT)
                return 0;
            *o++ = value;
            break;
        }
    }
    if (o_end - o != carried * PLIO_CARRY_LOSS)
        return 0;
    plio_fill(o, o_end - o, 0);
    return 1;
}
