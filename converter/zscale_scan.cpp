// The range of -zscale: the zscale sample (zscale.h) taken from the
// samples a conversion reads, in a pass over the input like the scan's.
//
// The sample is every stride-th finite physical value in file order, and
// the stride depends on how many there are; so one pass counts them and
// the next takes the sample, unless every sample must give a finite value
// and the header tells how many there are.
#include "range.h"

#include "mapping.h"
#include "source.h"
#include "zscale.h"

#include "fits_sample.h"

#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#include <vector>
#endif

// The passes read this many bytes at a time (whole samples, in cache), and
// turn this many samples at a time into physical values.
static const size_t ZSCALE_CHUNK_BYTES = 1 << 16;
static const size_t ZSCALE_PIECE = 1024;

// Whether a sample's physical value is finite just when its stored value
// is (a finite number for floats, anything but the blank value for
// integers): so when the physical values of the type's extremes are
// finite, since those of the samples lie between them, and a stored
// infinity or NaN stays one whatever BSCALE and BZERO are.
static int finite_as_stored(const image_info *image)
{
    const double e = image->type->extreme;
    const fits_header *h = &image->header;
    return std::isfinite(e * h->bscale + h->bzero) &&
           std::isfinite(-e * h->bscale + h->bzero);
}

// Whether every sample counted gives a finite physical value, so that the
// header tells how many there are: integer samples with no blank value,
// finite as stored.
static int every_sample_finite(const image_info *image)
{
    return image->type->integer && !fits_blank(&image->header).given && finite_as_stored(image);
}

template <typename S>
static uint64_t count_not_blank(const unsigned char *p, size_t count, int64_t blank)
{
    uint64_t n = 0;
    for (size_t i = 0; i < count; i++)
        n += (int64_t)S::load(p + i * S::SIZE) != blank;
    return n;
}

// The exponent lies in the first two bytes: all of it set is 0x7F in the
// first byte's low bits and 0x80 (single) or 0xF0 (double) in the second's
// high bits.
template <int size>
static uint64_t count_stored_finite(const unsigned char *p, size_t count, loop_form form)
{
    const unsigned second = size == 4 ? 0x80 : 0xF0;
    uint64_t not_finite = 0;
    size_t i = 0;
#ifndef __SSE2__
    (void)form;
#else
    if (form == LOOP_FAST) {
    // Four 32-bit lanes at a time, each number's first two bytes the low
    // half of a little-endian lane (the first lane of each double's two).
    const __m128i mask = size == 4 ? _mm_set1_epi32((int)(second << 8 | 0x7F))
                                   : _mm_set_epi32(0, (int)(second << 8 | 0x7F), 0,
                                                   (int)(second << 8 | 0x7F));
    const __m128i heads = size == 4 ? _mm_set1_epi32(-1) : _mm_set_epi32(0, -1, 0, -1);
    __m128i sum = _mm_setzero_si128();
    const size_t per = 16 / size;
    for (; i + per <= count; i += per) {
        const __m128i x = _mm_loadu_si128((const __m128i *)(const void *)(p + i * size));
        const __m128i all_set = _mm_cmpeq_epi32(_mm_and_si128(x, mask), mask);
        sum = _mm_sub_epi32(sum, _mm_and_si128(all_set, heads));
    }
    uint32_t lanes[4];
    _mm_storeu_si128((__m128i *)(void *)lanes, sum);
    not_finite = (uint64_t)lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
#endif
    for (; i < count; i++) {
        const unsigned char *q = p + i * size;
        not_finite += (q[0] & 0x7F) == 0x7F && (q[1] & second) == second;
    }
    return count - not_finite;
}

uint64_t count_stored_finite(const unsigned char *bytes, size_t count, int size,
                             loop_form form)
{
    return size == 4 ? count_stored_finite<4>(bytes, count, form)
                     : count_stored_finite<8>(bytes, count, form);
}

// How many of count samples give a finite physical value, for an image
// whose samples are finite as stored.
static uint64_t finite_samples(const image_info *image, const unsigned char *bytes,
                               size_t count)
{
    const sample_blank blank = fits_blank(&image->header);
    uint64_t n = count;
    dispatch_samples(image->type->kind, blank.given, [&](auto s, auto b) {
        using S = decltype(s);
        if constexpr (!S::INTEGER)
            n = count_stored_finite(bytes, count, (int)S::SIZE);
        else if constexpr (decltype(b)::value)
            n = count_not_blank<S>(bytes, count, blank.value);
    });
    return n;
}

// The finite physical values among count samples.
static uint64_t finite_values(const image_info *image, const unsigned char *bytes,
                              uint64_t count)
{
    if (finite_as_stored(image))
        return finite_samples(image, bytes, (size_t)count);
    double values[ZSCALE_PIECE];
    const size_t size = (size_t)image->type->bytes;
    uint64_t finite = 0;
    for (uint64_t at = 0; at < count; at += ZSCALE_PIECE) {
        const size_t m = count - at < ZSCALE_PIECE ? (size_t)(count - at) : ZSCALE_PIECE;
        physical_values(image, bytes + at * size, m, values);
        finite += count_finite(values, m);
    }
    return finite;
}

// The counting pass on threads: each part's count in its slot, added in
// order.
struct count_job {
    const image_info *image;
    std::vector<uint64_t> counted; // per slot
    uint64_t finite;
};

static void fold_count_part(void *context, int, int slot, const unsigned char *bytes,
                            uint64_t count)
{
    count_job *job = (count_job *)context;
    job->counted[(size_t)slot] = finite_values(job->image, bytes, count);
}

static void take_count_part(void *context, int slot)
{
    count_job *job = (count_job *)context;
    job->finite += job->counted[(size_t)slot];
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
    if (sampler == nullptr) {
        int workers, slots;
        sample_pass_size(&workers, &slots);
        count_job job;
        job.image = image;
        job.counted.assign((size_t)slots, 0);
        job.finite = 0;
        const sample_pass pass = {&job, fold_count_part, take_count_part};
        if (run_sample_pass(input, image, last_plane, &pass)) {
            *finite += job.finite;
            return;
        }
    }
    unsigned char chunk[ZSCALE_CHUNK_BYTES];
    double values[ZSCALE_PIECE];
    const size_t size = (size_t)image->type->bytes;
    sample_walk walk;
    start_sample_walk(input, image, last_plane, sizeof chunk, &walk);
    const unsigned char *bytes;
    uint64_t n;
    // Samples finite as stored are counted, and passed over between the
    // ones taken, from their bytes.
    const int as_stored = finite_as_stored(image);
    while (next_samples(input, image, &walk, chunk, &bytes, &n)) {
        if (sampler == nullptr && as_stored) {
            *finite += finite_samples(image, bytes, (size_t)n);
            continue;
        }
        for (size_t at = 0; at < n; at += ZSCALE_PIECE) {
            const size_t m = n - at < ZSCALE_PIECE ? (size_t)(n - at) : ZSCALE_PIECE;
            if (sampler != nullptr && as_stored &&
                zscale_sampler_pass_over(sampler, finite_samples(image, bytes + at * size, m)))
                continue;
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
