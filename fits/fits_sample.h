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

// Decoding of one sample from its bytes, shared by both readers.
inline double decode_u8(const unsigned char *p)
{
    return p[0];
}

inline double decode_s16(const unsigned char *p)
{
    return (int16_t)(uint16_t)((unsigned)p[0] << 8 | p[1]);
}

inline uint32_t load_be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 |
           (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

inline double decode_s32(const unsigned char *p)
{
    return (int32_t)load_be32(p);
}

inline double decode_f32(const unsigned char *p)
{
    uint32_t bits = load_be32(p);
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

inline double decode_f64(const unsigned char *p)
{
    uint64_t bits = (uint64_t)load_be32(p) << 32 | load_be32(p + 4);
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

#endif
