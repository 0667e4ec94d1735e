// The range of -zscale: the zscale sample (zscale.h) taken from the
// samples a conversion reads, in a pass over the input like the scan's.
//
// The sample is every stride-th finite physical value in file order, and
// the stride depends on how many there are; so one pass counts them and
// the next takes the sample, unless every sample must give a finite value
// and the header tells how many there are.
#include "converter.h"

#include "input.h"
#include "zscale.h"

#include "fits_sample.h"

#include <cmath>

// The passes read this many bytes at a time (whole samples, in cache), and
// turn this many samples at a time into physical values.
static const size_t ZSCALE_CHUNK_BYTES = 1 << 16;
static const size_t ZSCALE_PIECE = 1024;

// An undefined sample (its stored value is the blank value, FITS_NO_BLANK
// when there is none) becomes NaN.
template <typename T, T load(const unsigned char *)>
static void physical_of(const unsigned char *p, size_t count, double bscale,
                        double bzero, int64_t blank, double *out)
{
    for (size_t i = 0; i < count; i++) {
        const T v = load(p + i * sizeof(T));
        out[i] = blank != FITS_NO_BLANK && (int64_t)v == blank
                     ? NAN
                     : (double)v * bscale + bzero;
    }
}

// The physical values v * BSCALE + BZERO of count samples, given as the
// bytes read from the file.  What is not finite here is left out of the
// count and of the sample, so an undefined sample is to be made NaN here.
static void physical_values(const image_info *image, const unsigned char *bytes,
                            size_t count, double *out)
{
    const double bscale = image->header.bscale, bzero = image->header.bzero;
    const int64_t blank = fits_blank_value(&image->header);
    switch (image->type->kind) {
    case SAMPLE_U8:
        physical_of<uint8_t, load_u8>(bytes, count, bscale, bzero, blank, out);
        break;
    case SAMPLE_S16:
        physical_of<int16_t, load_s16>(bytes, count, bscale, bzero, blank, out);
        break;
    case SAMPLE_S32:
        physical_of<int32_t, load_s32>(bytes, count, bscale, bzero, blank, out);
        break;
    case SAMPLE_F32:
        physical_of<float, load_f32>(bytes, count, bscale, bzero, FITS_NO_BLANK, out);
        break;
    case SAMPLE_F64:
        physical_of<double, load_f64>(bytes, count, bscale, bzero, FITS_NO_BLANK, out);
        break;
    }
}

// Whether every sample counted gives a finite physical value, so that the
// header tells how many there are: integer samples, when the physical
// values of the ends of their type's range are finite (those of the samples
// lie between them).  An image whose undefined samples are left out would
// have to count them instead.
static int every_sample_finite(const image_info *image)
{
    const sample_kind kind = image->type->kind;
    if (kind == SAMPLE_F32 || kind == SAMPLE_F64 ||
        fits_blank_value(&image->header) != FITS_NO_BLANK)
        return 0;
    const double e = image->type->extreme;
    const fits_header *h = &image->header;
    return std::isfinite(e * h->bscale + h->bzero) &&
           std::isfinite(-e * h->bscale + h->bzero);
}

// One pass over planes 1 to last_plane, through the planes the conversion
// reads: with no sampler, their finite physical values counted into
// *finite; with one, taken into it until it is full.  Input read in order
// is read through to the end of last_plane even then, as a scan reads it,
// so that what a conversion streams after it is known to be there.
static void zscale_pass(fits_input *input, const image_info *image,
                        int64_t last_plane, zscale_sampler *sampler,
                        uint64_t *finite)
{
    unsigned char chunk[ZSCALE_CHUNK_BYTES];
    double values[ZSCALE_PIECE];
    const size_t size = (size_t)image->type->bytes;
    sample_walk walk;
    start_sample_walk(input, image, last_plane, sizeof chunk, &walk);
    const unsigned char *bytes;
    uint64_t n;
    while (next_samples(input, image, &walk, chunk, &bytes, &n)) {
        for (size_t at = 0; at < n; at += ZSCALE_PIECE) {
            const size_t m = n - at < ZSCALE_PIECE ? (size_t)(n - at) : ZSCALE_PIECE;
            physical_values(image, bytes + at * size, m, values);
            if (sampler != nullptr)
                zscale_sampler_add(sampler, values, m);
            else
                *finite += count_finite(values, m);
        }
        if (sampler != nullptr && zscale_sampler_full(sampler)) {
            end_sample_walk(input, image, &walk);
            return;
        }
    }
}

int zscale_file_range(fits_input *input, image_info *image, double *lo,
                      double *hi)
{
    const int color = image->kind == OUTPUT_COLOR;
    const int64_t last_counted = color ? image->planes : image->imagenum;
    // The first pass reads every plane, as the scan does, so a file cut
    // short anywhere fails here.
    uint64_t finite = 0;
    int64_t sample_through = last_counted;
    if (every_sample_finite(image)) {
        finite = plane_samples(image) * (color ? 3 : 1);
        sample_through = image->planes;
    } else {
        zscale_pass(input, image, image->planes, nullptr, &finite);
        reopen_input(input, image);
    }
    zscale_sampler sampler;
    zscale_sampler_init(&sampler, finite);
    zscale_pass(input, image, sample_through, &sampler, nullptr);
    return zscale_range(sampler.samples, sampler.taken, lo, hi);
}
