// FITS samples from values, as a file stores them: big-endian, two's
// complement for the integer types, IEEE 754 for the floating-point ones.
// Header-only and free of the test framework, so that the benchmark's
// programs encode their inputs with the same code as the tests.
#ifndef FITS_SAMPLES_H
#define FITS_SAMPLES_H

#include <cstdint>
#include <cstring>

// The bytes of one sample of bitpix (8, 16, 32, 64, -32, -64), or 0 for any
// other bitpix.
inline int encoded_sample_size(int bitpix)
{
    switch (bitpix) {
    case 8:
        return 1;
    case 16:
        return 2;
    case 32:
    case -32:
        return 4;
    case 64:
    case -64:
        return 8;
    default:
        return 0;
    }
}

// The bits of v as a sample of bitpix, in the low bytes of the result.
// An integer bitpix takes v truncated, which must fit its type; -32
// rounds v to a float.
inline uint64_t sample_bits(int bitpix, double v)
{
    switch (bitpix) {
    case 8:
        return (uint8_t)v;
    case 16:
        return (uint16_t)(int16_t)v;
    case 32:
        return (uint32_t)(int32_t)v;
    case 64:
        return (uint64_t)(int64_t)v;
    case -32: {
        const float f = (float)v;
        uint32_t bits;
        memcpy(&bits, &f, sizeof bits);
        return bits;
    }
    default: {
        uint64_t bits;
        memcpy(&bits, &v, sizeof bits);
        return bits;
    }
    }
}

// The low size bytes of bits at out, most significant first.
inline void put_sample_bits(unsigned char *out, uint64_t bits, int size)
{
    for (int i = 0; i < size; i++)
        out[i] = (unsigned char)(bits >> (8 * (size - 1 - i)));
}

// v as one sample of bitpix at out; returns the bytes written
// (encoded_sample_size(bitpix)).
inline int put_sample(unsigned char *out, int bitpix, double v)
{
    const int size = encoded_sample_size(bitpix);
    put_sample_bits(out, sample_bits(bitpix, v), size);
    return size;
}

#endif
