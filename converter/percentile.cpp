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

#include "input.h"

#include "fits_sample.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

static const int HISTOGRAM_BITS = 16;
static const size_t HISTOGRAM_BINS = (size_t)1 << HISTOGRAM_BITS;
// The passes read this many bytes at a time: whole samples, in cache.
static const size_t PERCENTILE_CHUNK_BYTES = 1 << 16;

// The first pass counts into this many histograms in turn, sample i into
// lane i % LANES.  Neighbouring samples of an image often fall in one bin,
// and one histogram would make every count wait for the last one to be
// stored; four let four counts be under way at once.  The lanes count in
// 32 bits, half the cache of 64, and are added into the totals before any
// could overflow.
static const int LANES = 4;

// What one pass over the data counts.
struct percentile_pass {
    int first;          // the first pass: every key, and the scan's extremes
    int shift;          // key bits below the 16 counted in this pass
    int targets;        // histograms filled by a later pass: 1 or 2
    uint64_t prefix[2]; // a later pass counts only keys whose bits above
                        // the counted 16 equal prefix[i], into hist[i]
    uint64_t *hist[2];
    uint32_t *lanes;    // the first pass: LANES histograms of the counts
                        // not yet added into hist[0]
    uint64_t unadded;   // samples counted into the lanes since then
    double low;         // the scan's extremes, from the first pass
    double high;
    int64_t blank;      // the stored value of undefined samples (they are
                        // not counted), or FITS_NO_BLANK
    uint64_t blank_key; // its key
};

// One rank being pinned: the key bits pinned so far, and the rank still to
// find among the keys that share them.
struct rank_search {
    int active;
    uint64_t rank;
    uint64_t prefix;
};

// Keys of each sample type, made straight from the sample's bytes as read,
// so that no sample is decoded.  Each type's key is what it was when keys
// were made from the decoded value: the byte itself, a two's-complement
// integer with its sign bit flipped (the value plus 32768 or 2^31), and
// the IEEE bits below.  is_nan says which samples hold NaN, which has no
// place in the order; only the floating-point types hold it (the integer
// types have BLANK instead, which the pass itself looks for).
struct key_u8 {
    static const int bits = 16; // as the sample type gives
    static const size_t size = 1;
    static bool is_nan(const unsigned char *) { return false; }
    static uint64_t of(const unsigned char *p) { return p[0]; }
};

struct key_s16 {
    static const int bits = 16; // as the sample type gives
    static const size_t size = 2;
    static bool is_nan(const unsigned char *) { return false; }
    static uint64_t of(const unsigned char *p)
    {
        return ((unsigned)p[0] << 8 | p[1]) ^ 0x8000u;
    }
};

struct key_s32 {
    static const int bits = 32; // as the sample type gives
    static const size_t size = 4;
    static bool is_nan(const unsigned char *) { return false; }
    static uint64_t of(const unsigned char *p)
    {
        return load_be32(p) ^ 0x80000000u;
    }
};

// IEEE bits ordered as unsigned numbers: negative values have every bit
// inverted, others the sign bit set.  -0.0 would so land one below +0.0;
// adding one to its key gives the two zeros one key, as a plain comparison
// holds them equal.  The key is made without a branch on the sign, which
// the samples of a star field would make hard to foresee.
struct key_f32 {
    static const int bits = 32; // as the sample type gives
    static const size_t size = 4;
    static bool is_nan(const unsigned char *p)
    {
        return (load_be32(p) & 0x7fffffffu) > 0x7f800000u;
    }
    static uint64_t of(const unsigned char *p)
    {
        const uint32_t bits = load_be32(p);
        const uint32_t flip = (uint32_t)-(int32_t)(bits >> 31) | 0x80000000u;
        return (uint32_t)((bits ^ flip) + (bits == 0x80000000u));
    }
};

struct key_f64 {
    static const int bits = 64; // as the sample type gives
    static const size_t size = 8;
    static uint64_t bits_of(const unsigned char *p)
    {
        return (uint64_t)load_be32(p) << 32 | load_be32(p + 4);
    }
    static bool is_nan(const unsigned char *p)
    {
        return (bits_of(p) & ~((uint64_t)1 << 63)) > (uint64_t)0x7ff << 52;
    }
    static uint64_t of(const unsigned char *p)
    {
        const uint64_t sign = (uint64_t)1 << 63;
        const uint64_t bits = bits_of(p);
        const uint64_t flip = ((uint64_t)0 - (bits >> 63)) | sign;
        return (bits ^ flip) + (bits == sign);
    }
};

// The key of an integer sample's value.
static uint64_t key_of_integer(int bitpix, int64_t v)
{
    switch (bitpix) {
    case 8:
        return (uint64_t)v;
    case 16:
        return (uint16_t)v ^ 0x8000u;
    default:
        return (uint32_t)v ^ 0x80000000u;
    }
}

// Whether a sample is left out of the order: NaN, which has no place in it,
// and, when blanks is set, an undefined integer sample.
template <typename K, bool blanks>
static bool left_out(const unsigned char *p, uint64_t key,
                     const percentile_pass *pass)
{
    return K::is_nan(p) || (blanks && key == pass->blank_key);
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

// Adds the first pass's lanes into its histogram and clears them.
static void add_lanes(percentile_pass *pass)
{
    uint64_t *hist = pass->hist[0];
    uint32_t *lanes = pass->lanes;
    for (size_t bin = 0; bin < HISTOGRAM_BINS; bin++) {
        uint64_t sum = 0;
        for (int lane = 0; lane < LANES; lane++)
            sum += lanes[lane * HISTOGRAM_BINS + bin];
        hist[bin] += sum;
    }
    memset(lanes, 0, LANES * HISTOGRAM_BINS * sizeof *lanes);
    pass->unadded = 0;
}

// The first pass counts every key's top 16 bits.  The extremes come from
// the scan's own fold, so -percent 100 and the plain scan agree to the bit.
template <typename K, bool blanks>
static void count_first(int bitpix, const unsigned char *bytes, size_t n,
                        percentile_pass *pass)
{
    fold_extremes(bitpix, bytes, n, pass->blank, &pass->low, &pass->high);
    if (pass->unadded + n > UINT32_MAX)
        add_lanes(pass);
    pass->unadded += n;
    // The first pass counts the top 16 bits, a shift known for each type.
    const int shift = K::bits - HISTOGRAM_BITS;
    uint32_t *lane[LANES];
    for (int k = 0; k < LANES; k++)
        lane[k] = pass->lanes + k * HISTOGRAM_BINS;
    size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        for (int k = 0; k < LANES; k++) {
            const unsigned char *p = bytes + (i + k) * K::size;
            const uint64_t key = K::of(p);
            if (!left_out<K, blanks>(p, key, pass))
                lane[k][key >> shift]++;
        }
    }
    for (; i < n; i++) {
        const unsigned char *p = bytes + i * K::size;
        const uint64_t key = K::of(p);
        if (!left_out<K, blanks>(p, key, pass))
            lane[0][key >> shift]++;
    }
}

// A later pass counts the next 16 bits of the keys under a pinned prefix.
// Most keys match neither prefix, so NaN and BLANK are looked for only in
// those that do: a NaN's key can share its top bits with an infinity's, and
// BLANK's with other integers.
template <typename K, bool blanks>
static void count_refining(const unsigned char *bytes, size_t n,
                           percentile_pass *pass)
{
    const int shift = pass->shift;
    const int high_shift = shift + HISTOGRAM_BITS;
    const uint64_t mask = HISTOGRAM_BINS - 1;
    const uint64_t prefix0 = pass->prefix[0];
    // With one target the second never matches: no top equals ~prefix0.
    const uint64_t prefix1 = pass->targets == 2 ? pass->prefix[1] : ~prefix0;
    uint64_t *hist0 = pass->hist[0];
    uint64_t *hist1 = pass->hist[1];
    for (size_t i = 0; i < n; i++) {
        const unsigned char *p = bytes + i * K::size;
        const uint64_t k = K::of(p);
        const uint64_t top = k >> high_shift;
        if (top == prefix0) {
            if (!left_out<K, blanks>(p, k, pass))
                hist0[k >> shift & mask]++;
        } else if (top == prefix1) {
            if (!left_out<K, blanks>(p, k, pass))
                hist1[k >> shift & mask]++;
        }
    }
}

// One key type per sample type, chosen once per chunk, and the test for
// undefined samples only where there are any.
template <typename K>
static void count_chunk_with(int bitpix, const unsigned char *bytes,
                             size_t n, percentile_pass *pass)
{
    const bool blanks = pass->blank != FITS_NO_BLANK;
    if (pass->first && blanks)
        count_first<K, true>(bitpix, bytes, n, pass);
    else if (pass->first)
        count_first<K, false>(bitpix, bytes, n, pass);
    else if (blanks)
        count_refining<K, true>(bytes, n, pass);
    else
        count_refining<K, false>(bytes, n, pass);
}

static void count_chunk(int bitpix, const unsigned char *bytes, size_t n,
                        percentile_pass *pass)
{
    switch (bitpix) {
    case 8:
        count_chunk_with<key_u8>(bitpix, bytes, n, pass);
        break;
    case 16:
        count_chunk_with<key_s16>(bitpix, bytes, n, pass);
        break;
    case 32:
        count_chunk_with<key_s32>(bitpix, bytes, n, pass);
        break;
    case -32:
        count_chunk_with<key_f32>(bitpix, bytes, n, pass);
        break;
    default:
        count_chunk_with<key_f64>(bitpix, bytes, n, pass);
        break;
    }
}

// Reads planes 1 to last_plane and counts the samples of the planes the
// scan counts; the other planes are read through as the scan reads them.
// The samples are taken a chunk at a time, whatever the rows, as the scan
// takes them: only their order matters.
static void read_pass(fits_input *input, const image_info *image,
                      int64_t last_plane, percentile_pass *pass)
{
    unsigned char chunk[PERCENTILE_CHUNK_BYTES];
    sample_walk walk;
    start_sample_walk(input, image, last_plane, sizeof chunk, &walk);
    const unsigned char *bytes;
    uint64_t n;
    while (next_samples(input, image, &walk, chunk, &bytes, &n))
        count_chunk(image->type->bitpix, bytes, (size_t)n, pass);
}

// Finds the bin that holds the search's rank, pins its 16 bits and leaves
// the rank counted from the start of that bin.  A later pass can miss the
// rank only when the file changed between passes.
static void pin_bin(const fits_input *input, const uint64_t *hist,
                    rank_search *search)
{
    uint64_t before = 0;
    size_t bin = 0;
    while (bin < HISTOGRAM_BINS && before + hist[bin] <= search->rank) {
        before += hist[bin];
        bin++;
    }
    if (bin == HISTOGRAM_BINS)
        pm_error("%s changed while it was being scanned", input->name);
    search->rank -= before;
    search->prefix = search->prefix << HISTOGRAM_BITS | bin;
}

// Sets up a later pass that counts the 16 key bits above shift for each
// active search: one cleared histogram per distinct prefix, so two ranks in
// one bin share it.  which[i] is the histogram of search i.
static void plan_refining_pass(const rank_search *search, uint64_t *hist,
                               int shift, percentile_pass *pass, int *which)
{
    const int64_t blank = pass->blank;
    const uint64_t blank_key = pass->blank_key;
    memset(pass, 0, sizeof *pass);
    pass->shift = shift;
    pass->blank = blank;
    pass->blank_key = blank_key;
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

void percentile_range(const run_options *opt, fits_input *input,
                      image_info *image, double *lo, double *hi)
{
    const int bitpix = image->type->bitpix;
    const int key_bits = image->type->key_bits;
    uint64_t *hist = (uint64_t *)calloc(2 * HISTOGRAM_BINS, sizeof *hist);
    uint32_t *lanes = (uint32_t *)calloc(LANES * HISTOGRAM_BINS, sizeof *lanes);
    if (hist == nullptr || lanes == nullptr)
        pm_error("out of memory for the percentile histograms");

    // The first pass reads every plane, as the scan does, so a file cut
    // short anywhere fails here.
    percentile_pass pass;
    memset(&pass, 0, sizeof pass);
    pass.first = 1;
    pass.shift = key_bits - HISTOGRAM_BITS;
    pass.hist[0] = hist;
    pass.lanes = lanes;
    pass.low = image->type->extreme;
    pass.high = -image->type->extreme;
    pass.blank = fits_blank_value(&image->header);
    if (pass.blank != FITS_NO_BLANK)
        pass.blank_key = key_of_integer(bitpix, pass.blank);
    read_pass(input, image, image->planes, &pass);
    add_lanes(&pass);
    free(lanes);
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
    const double q = (100 - opt->percent) / 200;
    const uint64_t k_lo = (uint64_t)floor(q * (double)(counted - 1));
    const uint64_t k_hi = counted - 1 - k_lo;

    // Rank 0 and rank N - 1 are the extremes the first pass already holds.
    rank_search search[2] = {{k_lo > 0, k_lo, 0}, {k_hi < counted - 1, k_hi, 0}};
    for (rank_search &s : search)
        if (s.active)
            pin_bin(input, hist, &s);

    // The samples after the last counted plane matter no more.
    const int64_t last_plane =
        image->kind == OUTPUT_COLOR ? image->planes : image->imagenum;
    for (int shift = key_bits - 2 * HISTOGRAM_BITS;
         shift >= 0 && (search[0].active || search[1].active);
         shift -= HISTOGRAM_BITS) {
        int which[2];
        plan_refining_pass(search, hist, shift, &pass, which);
        reopen_input(input, image);
        read_pass(input, image, last_plane, &pass);
        for (int i = 0; i < 2; i++)
            if (search[i].active)
                pin_bin(input, pass.hist[which[i]], &search[i]);
    }

    if (search[0].active)
        *lo = sample_of_key(bitpix, search[0].prefix);
    if (search[1].active)
        *hi = sample_of_key(bitpix, search[1].prefix);
    free(hist);
}
