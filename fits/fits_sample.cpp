// The sample readers.
#include "fits_sample.h"

#include "imagelib.h"

// Each entry from its type's record in fits_sample.h, so the two cannot
// disagree.
template <typename S>
static constexpr sample_type type_of(sample_kind kind, double extreme)
{
    return sample_type{S::BITPIX, kind, (int)S::SIZE, extreme, S::KEY_BITS, S::INTEGER};
}

static const sample_type SAMPLE_TYPES[] = {
    type_of<u8_samples>(SAMPLE_U8, 255),
    type_of<s16_samples>(SAMPLE_S16, 65535),
    type_of<s32_samples>(SAMPLE_S32, 4294967295.0),
    type_of<s64_samples>(SAMPLE_S64, 18446744073709551616.0),
    type_of<f32_samples>(SAMPLE_F32, 3.4028234663852886e+38),
    type_of<f64_samples>(SAMPLE_F64, 1.7976931348623157e+308),
};

const sample_type *find_sample_type(int bitpix)
{
    // The entries are static, so the returned pointer stays good for the whole run.
    for (const sample_type &t : SAMPLE_TYPES)
        if (t.bitpix == bitpix)
            return &t;
    return nullptr;
}

int fits_sample_bytes(int bitpix)
{
    const sample_type *t = find_sample_type(bitpix);
    return t != nullptr ? t->bytes : 0;
}

static double decode_one(const unsigned char *p, sample_kind kind)
{
    double v = 0;
    // Blanks are passed as false because decoding treats a blank value like any other; the callers
    // look for it themselves. p must have the kind's full SIZE bytes behind it.
    dispatch_samples(kind, false, [&](auto s, auto) { v = (double)decltype(s)::load(p); });
    return v;
}

void read_value(FILE *in, int bitpix, double *value)
{
    const sample_type *t = find_sample_type(bitpix);
    if (t == nullptr)
        pm_error("Strange bitpix in read_value");
    const int n = t->bytes;
    // Unlocked reads from the stream's buffer: one sample costs a few
    // loads, not a locked library call per byte.
    unsigned char bytes[8];
    for (int i = 0; i < n; i++) {
        int c = getc_unlocked(in);
        // The test comes before the narrowing: a data byte 0xFF arrives as 255, distinct from EOF
        // only while c is still an int.
        if (c == EOF)
            pm_error("EOF / read error");
        bytes[i] = (unsigned char)c;
    }
    *value = decode_one(bytes, t->kind);
}

static const size_t READ_CHUNK_BYTES = 1 << 16;

void read_sample_bytes(FILE *in, int bitpix, unsigned char *bytes,
                       size_t count)
{
    const int size = fits_sample_bytes(bitpix);
    // Checked before fread, which returns 0 for a size of 0: with count 0 an unknown bitpix would
    // otherwise pass as a good read.
    if (size == 0)
        pm_error("Strange bitpix in read_value");
    // fread counts whole samples, so input ending inside one is an error too.
    if (fread(bytes, size, count, in) != count)
        pm_error("EOF / read error");
}

void read_values(FILE *in, int bitpix, double *values, size_t count)
{
    const sample_type *t = find_sample_type(bitpix);
    if (t == nullptr)
        pm_error("Strange bitpix in read_value");
    unsigned char chunk[READ_CHUNK_BYTES];
    // Every sample size divides 65536, so no sample straddles two chunks. For 20000 doubles,
    // per_chunk is 8192 and the passes read 8192, 8192 and 3616. A count of 0 reads nothing.
    const size_t per_chunk = READ_CHUNK_BYTES / t->bytes;
    while (count > 0) {
        size_t n = count < per_chunk ? count : per_chunk;
        read_sample_bytes(in, bitpix, chunk, n);
        for (size_t i = 0; i < n; i++)
            values[i] = decode_one(chunk + i * t->bytes, t->kind);
        values += n;
        count -= n;
    }
}
