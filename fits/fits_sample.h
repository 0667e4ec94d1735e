// Decoding the samples of a FITS data array.
//
// Samples are big-endian with no padding: bitpix 8 is an unsigned byte,
// 16 and 32 are signed two's-complement integers, -32 and -64 are IEEE 754
// single and double precision.  The host's byte order never matters: values
// are assembled from unsigned bytes, floats through memcpy of the bits.
#ifndef FITS_SAMPLE_H
#define FITS_SAMPLE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// The five sample types, and what every part of the converter needs to know
// of each: one description per type instead of a switch on bitpix in every
// loop.
enum sample_kind { SAMPLE_U8, SAMPLE_S16, SAMPLE_S32, SAMPLE_F32, SAMPLE_F64 };

struct sample_type {
    int bitpix;
    sample_kind kind;
    int bytes;      // bytes of one sample in the file
    double extreme; // largest magnitude a sample can have: the scan's
                    // starting bounds are -extreme and extreme
    int key_bits;   // width of the order-preserving key that ranks samples
};

// The description of this bitpix's samples, or nullptr for a bitpix that is
// none of 8, 16, 32, -32, -64.
const sample_type *find_sample_type(int bitpix);

// Bytes of one sample of this bitpix, or 0 for a bitpix that is none of
// 8, 16, 32, -32, -64.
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
// through these, so a row decoded at once and a sample read alone agree.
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

inline double load_f64(const unsigned char *p)
{
    uint64_t bits = (uint64_t)load_be32(p) << 32 | load_be32(p + 4);
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

// One sample from its bytes, as the double read_value gives.  Every type
// widens to double exactly.
inline double decode_u8(const unsigned char *p)
{
    return load_u8(p);
}

inline double decode_s16(const unsigned char *p)
{
    return load_s16(p);
}

inline double decode_s32(const unsigned char *p)
{
    return load_s32(p);
}

inline double decode_f32(const unsigned char *p)
{
    return load_f32(p);
}

inline double decode_f64(const unsigned char *p)
{
    return load_f64(p);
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

#endif
