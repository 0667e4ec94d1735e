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

#endif
