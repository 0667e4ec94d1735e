// The sample readers.
#include "fits_sample.h"

#include "imagelib.h"

int fits_sample_bytes(int bitpix)
{
    switch (bitpix) {
    case 8:
        return 1;
    case 16:
        return 2;
    case 32:
    case -32:
        return 4;
    case -64:
        return 8;
    default:
        return 0;
    }
}

static double decode_one(const unsigned char *p, int bitpix)
{
    switch (bitpix) {
    case 8:
        return decode_u8(p);
    case 16:
        return decode_s16(p);
    case 32:
        return decode_s32(p);
    case -32:
        return decode_f32(p);
    default:
        return decode_f64(p);
    }
}

void read_value(FILE *in, int bitpix, double *value)
{
    int n = fits_sample_bytes(bitpix);
    if (n == 0)
        pm_error("Strange bitpix in read_value");
    // Unlocked reads from the stream's buffer: one sample costs a few
    // loads, not a locked library call per byte.
    unsigned char bytes[8];
    for (int i = 0; i < n; i++) {
        int c = getc_unlocked(in);
        if (c == EOF)
            pm_error("EOF / read error");
        bytes[i] = (unsigned char)c;
    }
    *value = decode_one(bytes, bitpix);
}

// One loop per sample type, so the per-sample work has no branch on bitpix.
template <typename decode_fn>
static void decode_run(const unsigned char *p, int size, double *out,
                       size_t count, decode_fn decode)
{
    for (size_t i = 0; i < count; i++)
        out[i] = decode(p + i * size);
}

static const size_t READ_CHUNK_BYTES = 1 << 16;

void read_sample_bytes(FILE *in, int bitpix, unsigned char *bytes,
                       size_t count)
{
    const int size = fits_sample_bytes(bitpix);
    if (size == 0)
        pm_error("Strange bitpix in read_value");
    if (fread(bytes, size, count, in) != count)
        pm_error("EOF / read error");
}

void read_values(FILE *in, int bitpix, double *values, size_t count)
{
    const int size = fits_sample_bytes(bitpix);
    if (size == 0)
        pm_error("Strange bitpix in read_value");
    unsigned char chunk[READ_CHUNK_BYTES];
    const size_t per_chunk = READ_CHUNK_BYTES / size;
    while (count > 0) {
        size_t n = count < per_chunk ? count : per_chunk;
        read_sample_bytes(in, bitpix, chunk, n);
        switch (bitpix) {
        case 8:
            decode_run(chunk, 1, values, n, decode_u8);
            break;
        case 16:
            decode_run(chunk, 2, values, n, decode_s16);
            break;
        case 32:
            decode_run(chunk, 4, values, n, decode_s32);
            break;
        case -32:
            decode_run(chunk, 4, values, n, decode_f32);
            break;
        default:
            decode_run(chunk, 8, values, n, decode_f64);
            break;
        }
        values += n;
        count -= n;
    }
}
