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
#include "range.h"

#include "extremes.h"
#include "parts.h"
#include "source.h"

#include "fits_sample.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    sample_blank blank; // the stored value of undefined samples, if any
                        // (they are not counted)
    uint64_t blank_key; // its key
};

// One rank being pinned: the key bits pinned so far, and the rank still to
// find among the keys that share them.
struct rank_search {
    int active;
    uint64_t rank;
    uint64_t prefix;
};

// Whether a sample is left out of the order: NaN, which has no place in it,
// and, when blanks is set, an undefined integer sample.
template <typename K, bool blanks>
static bool left_out(const unsigned char *p, uint64_t key,
                     const percentile_pass *pass)
{
    return K::is_nan(p) || (blanks && key == pass->blank_key);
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
static void count_first(const unsigned char *bytes, size_t n,
                        percentile_pass *pass)
{
    fold_extremes(K::BITPIX, bytes, n, pass->blank, &pass->low, &pass->high);
    if (pass->unadded + n > UINT32_MAX)
        add_lanes(pass);
    pass->unadded += n;
    // The first pass counts the top 16 bits, a shift known for each type.
    const int shift = K::KEY_BITS - HISTOGRAM_BITS;
    uint32_t *lane[LANES];
    for (int k = 0; k < LANES; k++)
        lane[k] = pass->lanes + k * HISTOGRAM_BINS;
    size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        for (int k = 0; k < LANES; k++) {
            const unsigned char *p = bytes + (i + k) * K::SIZE;
            const uint64_t key = K::key(p);
            if (!left_out<K, blanks>(p, key, pass))
                lane[k][key >> shift]++;
        }
    }
    for (; i < n; i++) {
        const unsigned char *p = bytes + i * K::SIZE;
        const uint64_t key = K::key(p);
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
        const unsigned char *p = bytes + i * K::SIZE;
        const uint64_t k = K::key(p);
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

// The loop for the samples' type, chosen once per chunk, and the test for
// undefined samples only where there are any.
static void count_chunk(const sample_type *type, const unsigned char *bytes,
                        size_t n, percentile_pass *pass)
{
    dispatch_samples(type->kind, pass->blank.given, [&](auto s, auto b) {
        using K = decltype(s);
        constexpr bool blanks = decltype(b)::value;
        if (pass->first)
            count_first<K, blanks>(bytes, n, pass);
        else
            count_refining<K, blanks>(bytes, n, pass);
    });
}

// The key of an integer sample's value, and the sample value whose key
// this is.
static uint64_t key_of_integer(const sample_type *type, int64_t v)
{
    uint64_t key = 0;
    dispatch_samples(type->kind, false, [&](auto s, auto) {
        using S = decltype(s);
        if constexpr (S::INTEGER)
            key = S::key_of_value((typename S::value)v);
    });
    return key;
}

static double sample_of_key(const sample_type *type, uint64_t key)
{
    double v = 0;
    dispatch_samples(type->kind, false,
                     [&](auto s, auto) { v = decltype(s)::value_of_key(key); });
    return v;
}

// A pass on threads: each worker counts into a pass of its own (its own
// histograms, added into the pass's at the end, as counts add in any
// order), and the first pass's extremes are found part by part and folded
// in file order, as the scan folds them.
struct percentile_job {
    const sample_type *type;
    percentile_pass *pass;
    std::vector<percentile_pass> worker; // each worker's, once it counts
    std::vector<int> ready;
    std::vector<double> low, high;       // per slot
    double pass_low, pass_high;
};

static void set_up_worker_pass(const percentile_pass *from, percentile_pass *to)
{
    *to = *from;
    to->unadded = 0;
    uint64_t *hist = (uint64_t *)calloc(2 * HISTOGRAM_BINS, sizeof *hist);
    if (hist == nullptr)
        pm_error("out of memory for the percentile histograms");
    to->hist[0] = hist;
    to->hist[1] = hist + HISTOGRAM_BINS;
    to->lanes = nullptr;
    if (from->first) {
        to->lanes = (uint32_t *)calloc(LANES * HISTOGRAM_BINS, sizeof *to->lanes);
        if (to->lanes == nullptr)
            pm_error("out of memory for the percentile histograms");
    }
}

static void fold_percentile_part(void *context, int worker, int slot,
                                 const unsigned char *bytes, uint64_t count)
{
    percentile_job *job = (percentile_job *)context;
    if (!job->ready[(size_t)worker]) {
        set_up_worker_pass(job->pass, &job->worker[(size_t)worker]);
        job->ready[(size_t)worker] = 1;
    }
    percentile_pass *pass = &job->worker[(size_t)worker];
    pass->low = job->type->extreme;
    pass->high = -job->type->extreme;
    count_chunk(job->type, bytes, (size_t)count, pass);
    job->low[(size_t)slot] = pass->low;
    job->high[(size_t)slot] = pass->high;
}

static void take_percentile_part(void *context, int slot)
{
    percentile_job *job = (percentile_job *)context;
    if (job->low[(size_t)slot] < job->pass_low)
        job->pass_low = job->low[(size_t)slot];
    if (job->high[(size_t)slot] > job->pass_high)
        job->pass_high = job->high[(size_t)slot];
}

static int read_pass_on_threads(fits_input *input, const image_info *image,
                                int64_t last_plane, percentile_pass *pass)
{
    int workers, slots;
    sample_pass_size(&workers, &slots);
    percentile_job job;
    job.type = image->type;
    job.pass = pass;
    job.worker.resize((size_t)workers);
    job.ready.assign((size_t)workers, 0);
    job.low.assign((size_t)slots, 0);
    job.high.assign((size_t)slots, 0);
    job.pass_low = pass->low;
    job.pass_high = pass->high;
    const sample_pass sample = {&job, fold_percentile_part, take_percentile_part};
    const int done = run_sample_pass(input, image, last_plane, &sample);
    if (done) {
        pass->low = job.pass_low;
        pass->high = job.pass_high;
    }
    // A pass given up is made again on one thread: what the workers counted
    // is dropped.
    for (size_t w = 0; w < job.worker.size(); w++) {
        if (!job.ready[w])
            continue;
        percentile_pass *mine = &job.worker[w];
        if (done) {
            if (mine->first)
                add_lanes(mine);
            const int targets = pass->first ? 1 : pass->targets;
            for (int t = 0; t < targets; t++)
                for (size_t bin = 0; bin < HISTOGRAM_BINS; bin++)
                    pass->hist[t][bin] += mine->hist[t][bin];
        }
        free(mine->hist[0]);
        free(mine->lanes);
    }
    return done;
}

// Reads planes 1 to last_plane and counts the samples of the planes the
// scan counts; the other planes are read through as the scan reads them.
// The samples are taken a chunk at a time, whatever the rows, as the scan
// takes them: only their order matters.
static void read_pass(fits_input *input, const image_info *image,
                      int64_t last_plane, percentile_pass *pass)
{
    if (read_pass_on_threads(input, image, last_plane, pass))
        return;
    unsigned char chunk[PERCENTILE_CHUNK_BYTES];
    sample_walk walk;
    start_sample_walk(input, image, last_plane, sizeof chunk, &walk);
    const unsigned char *bytes;
    uint64_t n;
    while (next_samples(input, image, &walk, chunk, &bytes, &n))
        count_chunk(image->type, bytes, (size_t)n, pass);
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
        pm_error("%s changed while it was being scanned", input_name(input));
    search->rank -= before;
    search->prefix = search->prefix << HISTOGRAM_BITS | bin;
}

// Sets up a later pass that counts the 16 key bits above shift for each
// active search: one cleared histogram per distinct prefix, so two ranks in
// one bin share it.  which[i] is the histogram of search i.
static void plan_refining_pass(const rank_search *search, uint64_t *hist,
                               int shift, percentile_pass *pass, int *which)
{
    const sample_blank blank = pass->blank;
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

void percent_ranks(const run_options *opt, uint64_t counted, int reversed,
                   uint64_t *k_lo, uint64_t *k_hi)
{
    const double last = (double)(counted - 1);
    uint64_t low, high;
    if (opt->percent_pair) {
        low = (uint64_t)floor((opt->percent_lo / 100) * last);
        high = counted - 1 - (uint64_t)floor(((100 - opt->percent_hi) / 100) * last);
    } else {
        const double q = (100 - opt->percent) / 200;
        low = (uint64_t)floor(q * last);
        high = counted - 1 - low;
    }
    // A negative BSCALE reverses the order: the physical value at rank k
    // comes from the sample at rank N - 1 - k.
    *k_lo = reversed ? counted - 1 - high : low;
    *k_hi = reversed ? counted - 1 - low : high;
}

void percentile_range(const run_options *opt, fits_input *input,
                      image_info *image, double *lo, double *hi)
{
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
    pass.blank = fits_blank(&image->header);
    if (pass.blank.given)
        pass.blank_key = key_of_integer(image->type, pass.blank.value);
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
    uint64_t k_lo, k_hi;
    percent_ranks(opt, counted, image->header.bscale < 0, &k_lo, &k_hi);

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
        *lo = sample_of_key(image->type, search[0].prefix);
    if (search[1].active)
        *hi = sample_of_key(image->type, search[1].prefix);
    free(hist);
}
