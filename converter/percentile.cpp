// The range of -percent: two exact ranks of the samples in fixed memory.
//
// Every counted sample gets an order-preserving unsigned key: comparing two
// keys compares the two values.  Keys are 16 bits wide for 8- and 16-bit
// data, 32 for 32-bit integers and single floats, 64 for doubles.  A pass
// over the data counts, in a histogram of 65536 bins, the next 16 bits of
// the keys that share the bits already pinned for a rank; the bin holding
// the rank pins 16 more bits.  8- and 16-bit data therefore take one pass,
// 32-bit integers and single floats two, doubles four.  The ranks are found
// among the sample values; bscale and bzero are applied afterwards by the
// range phase, which is exact because the physical value is monotone in the
// sample value.
#include "converter.h"

#include "fits_sample.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

static const int HISTOGRAM_BITS = 16;
static const size_t HISTOGRAM_BINS = (size_t)1 << HISTOGRAM_BITS;
static const size_t PERCENTILE_CHUNK = 4096;

// What one pass over the data counts.
struct percentile_pass {
    int first;          // the first pass: every key, and the scan's extremes
    int shift;          // key bits below the 16 counted in this pass
    int targets;        // histograms filled by a later pass: 1 or 2
    uint64_t prefix[2]; // a later pass counts only keys whose bits above
                        // the counted 16 equal prefix[i], into hist[i]
    uint64_t *hist[2];
    double low;         // the scan's extremes, from the first pass
    double high;
};

// One rank being pinned: the key bits pinned so far, and the rank still to
// find among the keys that share them.
struct rank_search {
    int active;
    uint64_t rank;
    uint64_t prefix;
};

static int key_bits_for(int bitpix)
{
    switch (bitpix) {
    case 8:
    case 16:
        return 16;
    case 32:
    case -32:
        return 32;
    default:
        return 64;
    }
}

// Keys of each sample type, from the sample as read (never NaN here).
static inline uint64_t key_u8(double v)
{
    return (uint64_t)v;
}

static inline uint64_t key_s16(double v)
{
    return (uint64_t)((int)v + 32768);
}

static inline uint64_t key_s32(double v)
{
    return (uint32_t)(int32_t)v ^ 0x80000000u;
}

// IEEE bits ordered as unsigned numbers: negative values have every bit
// inverted, others the sign bit set.  Adding +0.0 turns -0.0 into +0.0, so
// the two zeros get one key, as a plain comparison holds them equal.
static inline uint64_t key_f32(double v)
{
    float f = (float)v + 0.0f; // exact: the sample was widened from a float
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
}

static inline uint64_t key_f64(double v)
{
    double d = v + 0.0;
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    const uint64_t sign = (uint64_t)1 << 63;
    return bits & sign ? ~bits : bits | sign;
}

// The sample value whose key this is.
static double sample_of_key(int bitpix, uint64_t key)
{
    switch (bitpix) {
    case 8:
        return (double)key;
    case 16:
        return (double)((int)key - 32768);
    case 32:
        return (double)(int32_t)(uint32_t)(key ^ 0x80000000u);
    case -32: {
        uint32_t k = (uint32_t)key;
        uint32_t bits = k & 0x80000000u ? k ^ 0x80000000u : ~k;
        float f;
        memcpy(&f, &bits, sizeof f);
        return f;
    }
    default: {
        const uint64_t sign = (uint64_t)1 << 63;
        uint64_t bits = key & sign ? key ^ sign : ~key;
        double d;
        memcpy(&d, &bits, sizeof d);
        return d;
    }
    }
}

template <typename key_fn>
static void count_first(const double *samples, size_t n, percentile_pass *pass,
                        key_fn key)
{
    double low = pass->low;
    double high = pass->high;
    uint64_t *hist = pass->hist[0];
    const int shift = pass->shift;
    for (size_t i = 0; i < n; i++) {
        const double v = samples[i];
        if (v > high)
            high = v;
        if (v < low)
            low = v;
        if (v != v)
            continue; // NaN has no place in the order
        hist[key(v) >> shift]++;
    }
    pass->low = low;
    pass->high = high;
}

template <typename key_fn>
static void count_refining(const double *samples, size_t n,
                           percentile_pass *pass, key_fn key)
{
    const int shift = pass->shift;
    const int high_shift = shift + HISTOGRAM_BITS;
    const uint64_t mask = HISTOGRAM_BINS - 1;
    for (size_t i = 0; i < n; i++) {
        const double v = samples[i];
        if (v != v)
            continue;
        const uint64_t k = key(v);
        const uint64_t top = k >> high_shift;
        if (top == pass->prefix[0])
            pass->hist[0][k >> shift & mask]++;
        else if (pass->targets == 2 && top == pass->prefix[1])
            pass->hist[1][k >> shift & mask]++;
    }
}

// One key function per sample type, chosen once per chunk.
template <typename key_fn>
static void count_chunk_with(const double *samples, size_t n,
                             percentile_pass *pass, key_fn key)
{
    if (pass->first)
        count_first(samples, n, pass, key);
    else
        count_refining(samples, n, pass, key);
}

static void count_chunk(int bitpix, const double *samples, size_t n,
                        percentile_pass *pass)
{
    switch (bitpix) {
    case 8:
        count_chunk_with(samples, n, pass, key_u8);
        break;
    case 16:
        count_chunk_with(samples, n, pass, key_s16);
        break;
    case 32:
        count_chunk_with(samples, n, pass, key_s32);
        break;
    case -32:
        count_chunk_with(samples, n, pass, key_f32);
        break;
    default:
        count_chunk_with(samples, n, pass, key_f64);
        break;
    }
}

// Reads planes 1 to last_plane from the stream and counts the samples of
// the planes the scan counts.
static void read_pass(run_state *run, int last_plane, percentile_pass *pass)
{
    double samples[PERCENTILE_CHUNK];
    const int bitpix = run->header.bitpix;
    for (int plane = 1; plane <= last_plane; plane++) {
        const int counts = plane == run->imagenum || run->kind == OUTPUT_COLOR;
        for (int row = 0; row < run->rows; row++) {
            size_t left = (size_t)run->cols;
            while (left > 0) {
                size_t n = left < PERCENTILE_CHUNK ? left : PERCENTILE_CHUNK;
                read_values(run->in, bitpix, samples, n);
                if (counts)
                    count_chunk(bitpix, samples, n, pass);
                left -= n;
            }
        }
    }
}

// Finds the bin that holds the search's rank, pins its 16 bits and leaves
// the rank counted from the start of that bin.  A later pass can miss the
// rank only when the file changed between passes.
static void pin_bin(const run_state *run, const uint64_t *hist,
                    rank_search *search)
{
    uint64_t before = 0;
    size_t bin = 0;
    while (bin < HISTOGRAM_BINS && before + hist[bin] <= search->rank) {
        before += hist[bin];
        bin++;
    }
    if (bin == HISTOGRAM_BINS)
        pm_error("%s changed while it was being scanned", run->input_name);
    search->rank -= before;
    search->prefix = search->prefix << HISTOGRAM_BITS | bin;
}

// Sets up a later pass that counts the 16 key bits above shift for each
// active search: one cleared histogram per distinct prefix, so two ranks in
// one bin share it.  which[i] is the histogram of search i.
static void plan_refining_pass(const rank_search *search, uint64_t *hist,
                               int shift, percentile_pass *pass, int *which)
{
    memset(pass, 0, sizeof *pass);
    pass->shift = shift;
    for (int i = 0; i < 2; i++) {
        which[i] = 0;
        if (!search[i].active)
            continue;
        int t = 0;
        while (t < pass->targets && pass->prefix[t] != search[i].prefix)
            t++;
        if (t == pass->targets) {
            pass->prefix[t] = search[i].prefix;
            pass->hist[t] = hist + t * HISTOGRAM_BINS;
            memset(pass->hist[t], 0, HISTOGRAM_BINS * sizeof *hist);
            pass->targets++;
        }
        which[i] = t;
    }
}

void percentile_range(run_state *run, double *lo, double *hi)
{
    const int bitpix = run->header.bitpix;
    const int key_bits = key_bits_for(bitpix);
    uint64_t *hist = (uint64_t *)calloc(2 * HISTOGRAM_BINS, sizeof *hist);
    if (hist == nullptr)
        pm_error("out of memory for the percentile histograms");

    // The first pass reads every plane, as the scan does, so a file cut
    // short anywhere fails here.
    percentile_pass pass;
    memset(&pass, 0, sizeof pass);
    pass.first = 1;
    pass.shift = key_bits - HISTOGRAM_BITS;
    pass.hist[0] = hist;
    pass.low = run->sample_extreme;
    pass.high = -run->sample_extreme;
    read_pass(run, run->planes, &pass);
    *lo = pass.low;
    *hi = pass.high;

    uint64_t counted = 0;
    for (size_t bin = 0; bin < HISTOGRAM_BINS; bin++)
        counted += hist[bin];
    if (counted == 0) {
        // Nothing counted: the range stays at the scan's starting bounds.
        free(hist);
        return;
    }
    const double q = (100 - run->percent) / 200;
    const uint64_t k_lo = (uint64_t)floor(q * (double)(counted - 1));
    const uint64_t k_hi = counted - 1 - k_lo;

    // Rank 0 and rank N - 1 are the extremes the first pass already holds.
    rank_search search[2] = {{k_lo > 0, k_lo, 0}, {k_hi < counted - 1, k_hi, 0}};
    for (rank_search &s : search)
        if (s.active)
            pin_bin(run, hist, &s);

    // The samples after the last counted plane matter no more.
    const int last_plane = run->kind == OUTPUT_COLOR ? run->planes : run->imagenum;
    for (int shift = key_bits - 2 * HISTOGRAM_BITS;
         shift >= 0 && (search[0].active || search[1].active);
         shift -= HISTOGRAM_BITS) {
        int which[2];
        plan_refining_pass(search, hist, shift, &pass, which);
        reopen_input(run);
        read_pass(run, last_plane, &pass);
        for (int i = 0; i < 2; i++)
            if (search[i].active)
                pin_bin(run, pass.hist[which[i]], &search[i]);
    }

    if (search[0].active)
        *lo = sample_of_key(bitpix, search[0].prefix);
    if (search[1].active)
        *hi = sample_of_key(bitpix, search[1].prefix);
    free(hist);
}
