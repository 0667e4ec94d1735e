// Rice decoding of one tile: the first pixel as stored, then block after
// block of folded differences, read from a 64-bit window on the code.
#include "tile_rice.h"

#include <cstring>

// A block is a run of one tile's pixels; a larger one can only be damage.
static const int RICE_MAX_BLOCK = 1 << 30;

// The code's bits not yet taken.  bits holds them from the top down; its
// top count bits (0 to 63) are loaded and stand for the code.  Any bits
// below those are either zero or the code's own next bits (a whole-word
// load brings in more than it counts), so a later load may OR the same
// bytes over them again.
struct rice_bits {
    const unsigned char *code;
    size_t size;
    size_t at; // the next byte to load
    uint64_t bits;
    int count;
};

// Loads bytes until at least 56 bits are counted or the code ends.  While
// 8 bytes remain it loads a whole word and counts the whole bytes that fit.
static inline void rice_refill(rice_bits *r)
{
    if (r->size - r->at >= 8) {
        uint64_t w;
        memcpy(&w, r->code + r->at, 8);
        w = __builtin_bswap64(w);
        r->bits |= w >> r->count;
        r->at += (size_t)((63 - r->count) >> 3);
        r->count |= 56;
        return;
    }
    while (r->count < 56 && r->at < r->size) {
        r->bits |= (uint64_t)r->code[r->at] << (56 - r->count);
        r->at++;
        r->count += 8;
    }
}

// Takes n bits (1 to count) as a number.
static inline uint32_t rice_take(rice_bits *r, int n)
{
    const uint32_t v = (uint32_t)(r->bits >> (64 - n));
    r->bits <<= n;
    r->count -= n;
    return v;
}

// The folded difference of one pixel the careful way: a run of zero bits
// of any length (across loads), its one, and fs bits.  False when the code
// ends first.  The run's length is kept to the 32 bits the differences
// have, as the encoder's own arithmetic keeps it.
static bool rice_take_long(rice_bits *r, int fs, uint32_t *diff)
{
    uint64_t zeros = 0;
    for (;;) {
        rice_refill(r);
        if (r->count == 0)
            return false;
        const uint64_t loaded = r->bits & ~(~(uint64_t)0 >> r->count);
        if (loaded != 0) {
            const int z = __builtin_clzll(loaded);
            zeros += (uint64_t)z;
            rice_take(r, z + 1);
            break;
        }
        // Every loaded bit is zero: drop them all, and anything loaded
        // beyond them, which the next load brings back.
        zeros += (uint64_t)r->count;
        r->bits = 0;
        r->count = 0;
    }
    uint32_t low = 0;
    if (fs > 0) {
        rice_refill(r);
        if (r->count < fs)
            return false;
        low = rice_take(r, fs);
    }
    *diff = (uint32_t)(zeros << fs) | low;
    return true;
}

// A folded difference back to a signed one, as 32 bits that wrap: even
// numbers are the non-negative differences, odd ones the negative.
static inline uint32_t rice_unfold(uint32_t diff)
{
    return (diff >> 1) ^ (0u - (diff & 1u));
}

// The value written for a running sum of differences: its low bytes,
// unsigned for one byte a pixel and signed otherwise.
template <int BYTEPIX>
static inline int32_t rice_value(uint32_t last)
{
    if (BYTEPIX == 1)
        return (int32_t)(last & 0xFFu);
    if (BYTEPIX == 2)
        return (int32_t)(int16_t)(uint16_t)last;
    return (int32_t)last;
}

// Decodes n Rice-coded pixels of a block with split fs (0 up to fs_max)
// into out, from the running value *last on.  False when the code ends
// first.  The common case works on local copies of the window, which the
// careful paths take back and hand out again.
template <int BYTEPIX>
static bool rice_coded_block(rice_bits *r, int fs, int32_t *out, long long n, uint32_t *last)
{
    const unsigned char *code = r->code;
    const size_t size = r->size;
    size_t at = r->at;
    uint64_t bits = r->bits;
    int count = r->count;
    uint32_t value = *last;
    for (long long k = 0; k < n; k++) {
        if (size - at >= 8) {
            uint64_t w;
            memcpy(&w, code + at, 8);
            bits |= __builtin_bswap64(w) >> count;
            at += (size_t)((63 - count) >> 3);
            count |= 56;
        } else {
            *r = {code, size, at, bits, count};
            rice_refill(r);
            at = r->at;
            bits = r->bits;
            count = r->count;
        }
        // A pixel's run, its one and its fs bits are almost always among
        // the 56 or more bits loaded; bits | 1 keeps clz defined and sends
        // an all-zero window down the careful path.
        const int z = __builtin_clzll(bits | 1);
        const int used = z + 1 + fs;
        uint32_t diff;
        if (used <= count) {
            const uint64_t after_one = bits << (z + 1);
            diff = (uint32_t)((uint64_t)z << fs) | (uint32_t)(after_one >> (63 - fs) >> 1);
            bits <<= used;
            count -= used;
        } else {
            *r = {code, size, at, bits, count};
            if (!rice_take_long(r, fs, &diff))
                return false;
            at = r->at;
            bits = r->bits;
            count = r->count;
        }
        value += rice_unfold(diff);
        out[k] = rice_value<BYTEPIX>(value);
    }
    *r = {code, size, at, bits, count};
    *last = value;
    return true;
}

template <int BYTEPIX>
static int rice_decode_as(const unsigned char *code, size_t size, long long pixels, int block,
                          int32_t *out)
{
    // The width of a block's fs field, fs's largest value (which says the
    // differences are written out whole), and the bits of one written out.
    const int fs_bits = BYTEPIX == 1 ? 3 : BYTEPIX == 2 ? 4 : 5;
    const int fs_max = BYTEPIX == 1 ? 6 : BYTEPIX == 2 ? 14 : 25;
    const int whole_bits = 8 * BYTEPIX;
    if (pixels == 0)
        return 1;
    if (size < (size_t)BYTEPIX)
        return 0;
    uint32_t last = 0;
    for (int i = 0; i < BYTEPIX; i++)
        last = last << 8 | code[i];
    rice_bits r = {code, size, (size_t)BYTEPIX, 0, 0};
    for (long long i = 0; i < pixels;) {
        rice_refill(&r);
        if (r.count < fs_bits)
            return 0;
        const int fs = (int)rice_take(&r, fs_bits) - 1;
        const long long end = pixels - i < block ? pixels : i + block;
        if (fs < 0) {
            // Every difference of the block is 0.
            const int32_t v = rice_value<BYTEPIX>(last);
            for (; i < end; i++)
                out[i] = v;
        } else if (fs == fs_max) {
            for (; i < end; i++) {
                rice_refill(&r);
                if (r.count < whole_bits)
                    return 0;
                last += rice_unfold(rice_take(&r, whole_bits));
                out[i] = rice_value<BYTEPIX>(last);
            }
        } else if (fs > fs_max) {
            // Only four bytes a pixel leave room for these (26 to 30), and
            // no encoder writes them: a wider field says the differences
            // are written out whole.
            return 0;
        } else {
            if (!rice_coded_block<BYTEPIX>(&r, fs, out + i, end - i, &last))
                return 0;
            i = end;
        }
    }
    return 1;
}

int rice_decode(const unsigned char *code, size_t size, long long pixels, int block,
                int bytepix, int32_t *out)
{
    if (pixels < 0 || block < 1 || block > RICE_MAX_BLOCK)
        return 0;
    switch (bytepix) {
    case 1:
        return rice_decode_as<1>(code, size, pixels, block, out);
    case 2:
        return rice_decode_as<2>(code, size, pixels, block, out);
    case 4:
        return rice_decode_as<4>(code, size, pixels, block, out);
    default:
        return 0;
    }
}
