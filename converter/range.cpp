// The intensity range and the scale factor.
#include "converter.h"

#include "fits_sample.h"

#include <cstdlib>

static const size_t SCAN_CHUNK = 4096;

// Reads every plane up to the last, since the planes follow one another in
// the file, and keeps the extremes of the planes that count.  A NaN sample
// changes neither end.
static void scan_samples(run_state *run, double *lo, double *hi)
{
    double samples[SCAN_CHUNK];
    double low = run->sample_extreme;
    double high = -run->sample_extreme;
    for (int plane = 1; plane <= run->planes; plane++) {
        const int counts = plane == run->imagenum || run->kind == OUTPUT_COLOR;
        for (int row = 0; row < run->rows; row++) {
            size_t left = (size_t)run->cols;
            while (left > 0) {
                size_t n = left < SCAN_CHUNK ? left : SCAN_CHUNK;
                read_values(run->in, run->header.bitpix, samples, n);
                if (counts) {
                    for (size_t i = 0; i < n; i++) {
                        if (samples[i] > high)
                            high = samples[i];
                        if (samples[i] < low)
                            low = samples[i];
                    }
                }
                left -= n;
            }
        }
    }
    *lo = low;
    *hi = high;
}

void reopen_input(run_state *run)
{
    pm_close(run->in);
    run->in = pm_openr(run->input_name);
    read_input_header(run);
}

void settle_range(run_state *run)
{
    run->datamin = run->header.datamin;
    run->datamax = run->header.datamax;
    if (run->min_given)
        run->datamin = run->min_arg;
    if (run->max_given)
        run->datamax = run->max_arg;

    const int scan_needed = run->scanmax || run->percent_given ||
                            run->datamin == FITS_NO_DATAMIN ||
                            run->datamax == FITS_NO_DATAMAX;
    if (scan_needed && run->input_name == nullptr) {
        // Standard input cannot be rewound, so only a named file can be
        // scanned first.
        pm_message("warning: cannot scan max and read from stdin");
    } else if (scan_needed) {
        pm_message("Scanning file for scaling parameters");
        double lo, hi;
        if (run->percent_given)
            percentile_range(run, &lo, &hi);
        else
            scan_samples(run, &lo, &hi);
        // A decompressed file is checked to its end before its range counts.
        pm_finish_input(run->in);
        // A negative bscale reverses the order: the lowest physical value
        // comes from the highest sample, and rank k_lo of the physical
        // values from rank k_hi = N - 1 - k_lo of the samples.
        if (run->header.bscale < 0) {
            double t = lo;
            lo = hi;
            hi = t;
        }
        reopen_input(run);
        const fits_header *h = &run->header;
        run->datamin = run->min_given ? run->min_arg : lo * h->bscale + h->bzero;
        run->datamax = run->max_given ? run->max_arg : hi * h->bscale + h->bzero;
    }

    // A reversed range would make the width negative and maxval wrap.
    if (run->datamax < run->datamin)
        pm_error("invalid intensity range %g to %g, can't scale", run->datamin,
                 run->datamax);
    compute_scaling(run);

    if (run->printmax) {
        printf("%f %f\n", run->datamin, run->datamax);
        pm_close(run->in);
        pm_close(stdout);
        exit(0);
    }
}

void compute_scaling(run_state *run)
{
    const double width = run->datamax - run->datamin;
    if (run->depth == 8)
        run->maxval = 255;
    else if (run->depth == 16)
        run->maxval = 65535;
    else if (width < PNM_MAXVAL_LIMIT)
        run->maxval = (uint32_t)width;
    else
        run->maxval = PNM_MAXVAL_LIMIT; // also when the width is not a number
    if (run->datamax == run->datamin)
        run->scale = 1.0;
    else
        run->scale = run->maxval / (run->datamax - run->datamin);
}
