// The intensity range and the scale factor.
#include "range.h"

#include "source.h"

#include "fits_sample.h"

#include "extremes.h"
#include "mapping.h"

#include <cmath>
#include <cstdlib>
#include <vector>

// The scan reads this many bytes at a time: whole samples, in cache.
static const size_t SCAN_CHUNK_BYTES = 1 << 16;

// Keeps the extremes of the planes that count, undefined samples left out.
// Every plane up to the last is read through, since a file short anywhere
// is refused: a regular file is sized instead, and its other planes are not
// read.  The samples are taken a chunk at a time, whatever the rows: the
// scan needs only their order.
// On threads, each part's extremes are found on its own and folded into
// the scan's in file order, as the chunks of one thread are: an end moves
// only to a value strictly beyond it, so the same zero is kept.
struct scan_job {
    const sample_type *type;
    sample_blank blank;
    std::vector<double> low, high; // per slot
    double scan_low, scan_high;
};

static void fold_scan_part(void *context, int, int slot, const unsigned char *bytes,
                           uint64_t count)
{
    scan_job *job = (scan_job *)context;
    double low = job->type->extreme, high = -job->type->extreme;
    fold_extremes(job->type->bitpix, bytes, (size_t)count, job->blank, &low, &high);
    job->low[(size_t)slot] = low;
    job->high[(size_t)slot] = high;
}

static void take_scan_part(void *context, int slot)
{
    scan_job *job = (scan_job *)context;
    if (job->low[(size_t)slot] < job->scan_low)
        job->scan_low = job->low[(size_t)slot];
    if (job->high[(size_t)slot] > job->scan_high)
        job->scan_high = job->high[(size_t)slot];
}

static void scan_samples(fits_input *input, const image_info *image,
                         double *lo, double *hi)
{
    const sample_type *t = image->type;
    const sample_blank blank = fits_blank(&image->header);
    double low = t->extreme;
    double high = -t->extreme;
    scan_job job;
    job.type = t;
    job.blank = blank;
    job.scan_low = low;
    job.scan_high = high;
    int workers, slots;
    sample_pass_size(&workers, &slots);
    job.low.assign((size_t)slots, low);
    job.high.assign((size_t)slots, high);
    const sample_pass pass = {&job, fold_scan_part, take_scan_part};
    if (run_sample_pass(input, image, image->planes, &pass)) {
        *lo = job.scan_low;
        *hi = job.scan_high;
        return;
    }
    unsigned char chunk[SCAN_CHUNK_BYTES];
    sample_walk walk;
    start_sample_walk(input, image, image->planes, sizeof chunk, &walk);
    const unsigned char *bytes;
    uint64_t n;
    while (next_samples(input, image, &walk, chunk, &bytes, &n))
        fold_extremes(t->bitpix, bytes, (size_t)n, blank, &low, &high);
    *lo = low;
    *hi = high;
}

// The range that reading the file finds, in physical values: zscale's, the
// ranks of -percent, or the plain extremes.  A range with no value in it
// (no finite value for zscale, none but NaN for the others) is the scan's
// starting bounds, reversed, which the caller refuses.
static void read_range(const run_options *opt, fits_input *input,
                       image_info *image, double *lo, double *hi)
{
    if (opt->zscale && zscale_file_range(input, image, lo, hi))
        return;
    if (opt->zscale) {
        *lo = image->type->extreme;
        *hi = -image->type->extreme;
    } else if (opt->percent_given) {
        percentile_range(opt, input, image, lo, hi);
    } else {
        scan_samples(input, image, lo, hi);
    }
    // A negative bscale reverses the order: the lowest physical value
    // comes from the highest sample, and rank k of the physical values
    // from rank N - 1 - k of the samples (percent_ranks takes those).
    const fits_header *h = &image->header;
    if (h->bscale < 0) {
        double t = *lo;
        *lo = *hi;
        *hi = t;
    }
    *lo = *lo * h->bscale + h->bzero;
    *hi = *hi * h->bscale + h->bzero;
}

void settle_range(const run_options *opt, fits_input *input, image_info *image,
                  scaling *s)
{
    s->scanned = 0;
    // A composite's channels share maxval 255 (65535), whatever their
    // ranges, as a display range has it.
    s->display_range = opt->percent_given || opt->zscale ||
                       opt->input_count == COMPOSITE_INPUTS;
    s->stretch = opt->stretch;
    // The Lupton composite needs no range: only maxval.
    if (opt->lupton.given) {
        s->datamin = 0;
        s->datamax = 0;
        s->maxval = opt->depth == 16 ? 65535 : 255;
        s->scale = 1;
        return;
    }
    s->datamin = image->header.datamin;
    s->datamax = image->header.datamax;
    if (opt->min_given)
        s->datamin = opt->min_arg;
    if (opt->max_given)
        s->datamax = opt->max_arg;

    const int scan_needed = opt->scanmax || opt->percent_given || opt->zscale ||
                            s->datamin == FITS_NO_DATAMIN ||
                            s->datamax == FITS_NO_DATAMAX;
    if (scan_needed) {
        pm_message("Scanning file for scaling parameters");
        // Standard input cannot be rewound: the passes read what it holds.
        if (!input_can_reopen(input))
            hold_input_for_passes(input, image);
        // -printmax with the plain scan reads the image once: a
        // tile-compressed one need not keep what it decodes.
        if (opt->printmax && !opt->percent_given && !opt->zscale)
            keep_no_decoded_planes(input);
        double lo, hi;
        read_range(opt, input, image, &lo, &hi);
        // A decompressed file is checked to its end before its range counts.
        finish_input(input);
        reopen_input(input, image);
        s->scanned = 1;
        s->datamin = opt->min_given ? opt->min_arg : lo;
        s->datamax = opt->max_given ? opt->max_arg : hi;
    }

    // A reversed range would make the width negative and maxval wrap.
    if (s->datamax < s->datamin)
        pm_error("invalid intensity range %g to %g, can't scale", s->datamin,
                 s->datamax);
    compute_scaling(opt->depth, s);
}
