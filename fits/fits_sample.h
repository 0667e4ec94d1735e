// Decoding the samples of a FITS data array.
//
// Samples are big-endian with no padding: bitpix 8 is an unsigned byte,
// 16, 32 and 64 are signed two's-complement integers, -32 and -64 are IEEE 754
// single and double precision.  The host's byte order never matters: values
// are assembled from unsigned bytes, floats through memcpy of the bits.
#ifndef FITS_SAMPLE_H
#define FITS_SAMPLE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

// The six sample types, and what every part of the converter needs to know
// of each: one description per type instead of a switch on bitpix in every
// loop.
enum sample_kind { SAMPLE_U8, SAMPLE_S16, SAMPLE_S32, SAMPLE_S64, SAMPLE_F32, SAMPLE_F64 };

struct sample_type {
    int bitpix;
    sample_kind kind;
    int bytes;      // bytes of one sample in the file
    double extreme; // largest magnitude a sample can have: the scan's
                    // starting bounds are -extreme and extreme
    int key_bits;   // width of the order-preserving key that ranks samples
    bool integer;   // integers, which may have a blank value; else IEEE
};

// The description of this bitpix's samples, or nullptr for a bitpix that is
// none of 8, 16, 32, 64, -32, -64.
const sample_type *find_sample_type(int bitpix);

// Bytes of one sample of this bitpix, or 0 for a bitpix that is none of
// 8, 16, 32, 64, -32, -64.
int fits_sample_bytes(int bitpix);

// Reads exactly one sample and stores it as a double.  End of input or a
// read error ends the run with "EOF / read error"; an unknown bitpix with
// "Strange bitpix in read_value".
void read_value(FILE *in, int bitpix, double *value);

// The same decoding for count samples in a row: reads exactly
// count * fits_sample_bytes(bitpix) bytes, with the same errors.
void read_values(FILE *in, int bitpix, double *values, size_t count);

// The bytes of count samples, undecoded, for callers that decode a whole
// row with the functions below: reads exactly count *
// fits_sample_bytes(bitpix) bytes into bytes, with the same errors.
void read_sample_bytes(FILE *in, int bitpix, unsigned char *bytes,
                       size_t count);

// One sample from its bytes, in its own type.  Every reader decodes
// through these (the records below are made of them), so a row decoded at
// once and a sample read alone agree; every type but the 64-bit integers
// widens to double exactly, and those are rounded to the nearest double,
// ties to even, as a cast does.
inline uint8_t load_u8(const unsigned char *p)
{
    return p[0];
}

inline int16_t load_s16(const unsigned char *p)
{
    return (int16_t)(uint16_t)((unsigned)p[0] << 8 | p[1]);
}

inline uint32_t load_be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 |
           (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

inline int32_t load_s32(const unsigned char *p)
{
    return (int32_t)load_be32(p);
}

inline float load_f32(const unsigned char *p)
{
    uint32_t bits = load_be32(p);
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

inline uint64_t load_be64(const unsigned char *p)
{
    return (uint64_t)load_be32(p) << 32 | load_be32(p + 4);
}

inline int64_t load_s64(const unsigned char *p)
{
    return (int64_t)load_be64(p);
}

inline double load_f64(const unsigned char *p)
{
    uint64_t bits = load_be64(p);
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

#ifdef __SSE2__
#include <emmintrin.h>

// Several samples at once, for the loops that work on whole rows: the same
// bytes in the same order, turned around in each lane.  SSE2 is part of
// every x86-64 processor; elsewhere the one-sample loaders above serve.
inline __m128i swap_bytes_in_16(__m128i x)
{
    return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
}

// Four 32-bit samples.
inline __m128i load4_be32(const unsigned char *p)
{
    __m128i x = swap_bytes_in_16(_mm_loadu_si128((const __m128i *)p));
    x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_shufflehi_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
}

inline __m128 load4_f32(const unsigned char *p)
{
    return _mm_castsi128_ps(load4_be32(p));
}

// Two 64-bit samples.
inline __m128d load2_f64(const unsigned char *p)
{
    __m128i x = swap_bytes_in_16(_mm_loadu_si128((const __m128i *)p));
    x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(0, 1, 2, 3));
    return _mm_castsi128_pd(_mm_shufflehi_epi16(x, _MM_SHUFFLE(0, 1, 2, 3)));
}
#endif

// The same six types for the loops that work on many samples at once:
// one record of constants and inline functions per type, so that a loop
// written once as a template is compiled for each type with nothing left
// to decide per sample.  dispatch_samples below is the one place that
// chooses among them.
//
// key: an order-preserving unsigned key made straight from the sample's
// bytes: comparing two keys compares the two values.  8- and 16-bit
// samples have 16-bit keys, 32-bit integers and single floats 32, 64-bit
// integers and doubles 64.  A two's-complement integer has its sign bit flipped; IEEE bits have
// every bit inverted when negative, else the sign bit set, and -0.0 is
// moved up one so that the two zeros share a key, as a plain comparison
// holds them equal.  value_of_key turns a key back into the sample's
// value.  is_nan says which samples hold NaN, which has no place in the
// order; only the floating-point types hold it (integers have BLANK
// instead, which the loops look for themselves).
struct u8_samples {
    typedef uint8_t value;
    static const int BITPIX = 8;
    static const size_t SIZE = 1;
    static const bool INTEGER = true;
    static const int KEY_BITS = 16;
    static value load(const unsigned char *p) { return load_u8(p); }
    static bool is_nan(const unsigned char *) { return false; }
    static uint64_t key(const unsigned char *p) { return p[0]; }
    static uint64_t key_of_value(value v) { return v; }
    static double value_of_key(uint64_t k) { return (double)k; }
};

struct s16_samples {
    typedef int16_t value;
    static const int BITPIX = 16;
    static const size_t SIZE = 2;
    static const bool INTEGER = true;
    static const int KEY_BITS = 16;
    static value load(const unsigned char *p) { return load_s16(p); }
    static bool is_nan(const unsigned char *) { return false; }
    static uint64_t key(const unsigned char *p)
    {
        return ((unsigned)p[0] << 8 | p[1]) ^ 0x8000u;
    }
    static uint64_t key_of_value(value v) { return (uint16_t)v ^ 0x8000u; }
    static double value_of_key(uint64_t k) { return (double)((int)k - 32768); }
};

struct s32_samples {
    typedef int32_t value;
    static const int BITPIX = 32;
    static const size_t SIZE = 4;
    static const bool INTEGER = true;
    static const int KEY_BITS = 32;
    static value load(const unsigned char *p) { return load_s32(p); }
    static bool is_nan(const unsigned char *) { return false; }
    static uint64_t key(const unsigned char *p) { return load_be32(p) ^ 0x80000000u; }
    static uint64_t key_of_value(value v) { return (uint32_t)v ^ 0x80000000u; }
    static double value_of_key(uint64_t k)
    {
        return (double)(int32_t)(uint32_t)(k ^ 0x80000000u);
    }
};

// The order is that of the exact integers, which a double cannot always
// hold: the value of a key is rounded only when it is widened.
struct s64_samples {
    typedef int64_t value;
    static const int BITPIX = 64;
    static const size_t SIZE = 8;
    static const bool INTEGER = true;
    static const int KEY_BITS = 64;
    static value load(const unsigned char *p) { return load_s64(p); }
    static bool is_nan(const unsigned char *) { return false; }
    static uint64_t key(const unsigned char *p) { return load_be64(p) ^ ((uint64_t)1 << 63); }
    static uint64_t key_of_value(value v) { return (uint64_t)v ^ ((uint64_t)1 << 63); }
    static double value_of_key(uint64_t k) { return (double)(int64_t)(k ^ ((uint64_t)1 << 63)); }
};

// The keys of the IEEE types are made without a branch on the sign, which
// the samples of a star field would make hard to foresee.
struct f32_samples {
    typedef float value;
    static const int BITPIX = -32;
    static const size_t SIZE = 4;
    static const bool INTEGER = false;
    static const int KEY_BITS = 32;
    static value load(const unsigned char *p) { return load_f32(p); }
    static bool is_nan(const unsigned char *p)
    {
        return (load_be32(p) & 0x7fffffffu) > 0x7f800000u;
    }
    static uint64_t key(const unsigned char *p)
    {
        const uint32_t bits = load_be32(p);
        const uint32_t flip = (uint32_t)-(int32_t)(bits >> 31) | 0x80000000u;
        return (uint32_t)((bits ^ flip) + (bits == 0x80000000u));
    }
    static double value_of_key(uint64_t key)
    {
        const uint32_t k = (uint32_t)key;
        const uint32_t bits = k & 0x80000000u ? k ^ 0x80000000u : ~k;
        float f;
        memcpy(&f, &bits, sizeof f);
        return f;
    }
};

struct f64_samples {
    typedef double value;
    static const int BITPIX = -64;
    static const size_t SIZE = 8;
    static const bool INTEGER = false;
    static const int KEY_BITS = 64;
    static value load(const unsigned char *p) { return load_f64(p); }
    static uint64_t bits_of(const unsigned char *p) { return load_be64(p); }
    static bool is_nan(const unsigned char *p)
    {
        return (bits_of(p) & ~((uint64_t)1 << 63)) > (uint64_t)0x7ff << 52;
    }
    static uint64_t key(const unsigned char *p)
    {
        const uint64_t sign = (uint64_t)1 << 63;
        const uint64_t bits = bits_of(p);
        const uint64_t flip = ((uint64_t)0 - (bits >> 63)) | sign;
        return (bits ^ flip) + (bits == sign);
    }
    static double value_of_key(uint64_t key)
    {
        const uint64_t sign = (uint64_t)1 << 63;
        const uint64_t bits = key & sign ? key ^ sign : ~key;
        double d;
        memcpy(&d, &bits, sizeof d);
        return d;
    }
};

// The one switch on the sample type.  Calls loop(S(), B()) with S the
// record of kind's samples and B std::true_type when blanks is set and
// the samples are integers (the only ones with a blank value), else
// std::false_type; so a loop is written once, as a generic lambda or a
// template, and compiled for each type, with and without blanks:
//
//   dispatch_samples(type->kind, blank.given, [&](auto s, auto b) {
//       using S = decltype(s);
//       fold<S, decltype(b)::value>(bytes, count, ...);
//   });
template <typename F>
inline void dispatch_samples(sample_kind kind, bool blanks, F &&loop)
{
    switch (kind) {
    case SAMPLE_U8:
        if (blanks)
            loop(u8_samples(), std::true_type());
        else
            loop(u8_samples(), std::false_type());
        break;
    case SAMPLE_S16:
        if (blanks)
            loop(s16_samples(), std::true_type());
        else
            loop(s16_samples(), std::false_type());
        break;
    case SAMPLE_S32:
        if (blanks)
            loop(s32_samples(), std::true_type());
        else
            loop(s32_samples(), std::false_type());
        break;
    case SAMPLE_S64:
        if (blanks)
            loop(s64_samples(), std::true_type());
        else
            loop(s64_samples(), std::false_type());
        break;
    case SAMPLE_F32:
        loop(f32_samples(), std::false_type());
        break;
    case SAMPLE_F64:
        loop(f64_samples(), std::false_type());
        break;
    }
}

// Which form of a loop runs where there are two: the one that takes several
// samples at a time with SSE2 (part of every x86-64 processor), or the
// plain one, which every other machine runs.  The two give the same
// results to the bit; LOOP_PLAIN lets the tests hold them to each other on
// any machine.  Where SSE2 is missing, LOOP_FAST is the plain form.
enum loop_form { LOOP_FAST, LOOP_PLAIN };

#endif
