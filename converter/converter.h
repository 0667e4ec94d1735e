// The state of one conversion run and the steps that make it up.
#ifndef CONVERTER_H
#define CONVERTER_H

#include "fits_header.h"
#include "imagelib.h"

#include <cstdint>
#include <cstdio>

enum output_kind { OUTPUT_GRAY, OUTPUT_COLOR };

extern const char FITSCONV_USAGE[];
extern const char FITSCONV_OPTION_HELP[];

struct run_state {
    int imagenum;          // chosen plane, from 1; 0 when none was chosen
    int min_given;
    int max_given;
    double min_arg;
    double max_arg;
    int scanmax;
    int noraw;
    int printmax;
    int flip;              // rows bottom-up: input row r is output row rows-1-r
    int depth;             // 8 or 16 fixes maxval at 255 or 65535; 0 does not
    int percent_given;
    double percent;        // the range holds the central percent of the samples
    int hdu;               // the HDU converted: 0 the primary, 1 the first extension
    int hdu_fixed;         // -hdu was given or the HDU was chosen: look for no other

    FILE *in;
    const char *input_name; // nullptr for standard input

    fits_header header;
    int cols;
    int rows;
    int planes;
    double sample_extreme;  // largest magnitude a sample of this bitpix has
    output_kind kind;

    double datamin;
    double datamax;
    uint32_t maxval;
    double scale;           // output steps per physical unit
};

// Everything cleared, the header fields at 0 and the range at its markers.
void init_run_state(run_state *run);

// Reads the options and the optional input name from argv (after pnm_init)
// and opens the input.  Every command-line error ends in pm_usage.
void parse_command_line(run_state *run, int argc, char **argv);

// Reads the header of the HDU to convert from the open input, leaving the
// stream at its first data byte.  HDU 0 is the primary; a later HDU is
// reached by skipping the ones before it and must be an IMAGE extension.
// The first time, when no HDU was fixed and the primary has no axes, the
// first IMAGE extension with axes is taken instead, with a message; that
// choice then holds for every later read.
void read_input_header(run_state *run);

// Closes the named input, opens it again and reads its header again, so
// that the stream once more stands at the first data byte of the same HDU.
void reopen_input(run_state *run);

// Judges the header: errors for what cannot be converted, the axes warning,
// then the plane, the plane count and the output kind.
void check_header(run_state *run);

// Settles datamin and datamax (header, options, or a scan of the data that
// reopens the file), then maxval and scale.  With -printmax prints the
// range and ends the run.
void settle_range(run_state *run);

// maxval and scale from a settled range.
void compute_scaling(run_state *run);

// For -percent on a named file: the sample values (before bscale and bzero)
// at ranks k_lo and k_hi of the counted samples sorted ascending, NaN left
// out, where q = (100 - percent) / 200, k_lo = floor(q * (N - 1)) and
// k_hi = N - 1 - k_lo.  Rank 0 and rank N - 1 are the scan's own extremes;
// with no counted sample *lo and *hi stay at the scan's starting bounds.
// The stream must stand at the first data byte; every pass after the first
// reopens the file, and the stream is left at the end of the data.  Memory
// does not grow with the image.
void percentile_range(run_state *run, double *lo, double *hi);

// Folds count samples of this bitpix, given as the bytes read from the file,
// into the scan's extremes: the result is exactly what reading them one by
// one with read_value and applying "if (v > *hi) *hi = v; if (v < *lo)
// *lo = v;" in file order gives, NaN, infinities and signed zeros included.
void fold_extremes(int bitpix, const unsigned char *bytes, size_t count,
                   double *lo, double *hi);

// One sample mapped onto 0..maxval.
inline uint32_t map_sample(double v, double bscale, double bzero,
                           double datamin, double scale, uint32_t maxval)
{
    double k = ((v * bscale + bzero) - datamin) * scale;
    if (k < 0)
        return 0;
    if (k < maxval)
        return (uint32_t)k;
    return maxval; // also when k is not a number
}

// How the samples of one run are mapped.  For 8- and 16-bit samples the
// value of every possible sample can be worked out once, in a table indexed
// by the sample's bytes, when the image has enough samples to pay for it.
const int MAPPING_TABLE_SIZE = 65536;
struct sample_mapping {
    int bitpix;
    double bscale;
    double bzero;
    double datamin;
    double scale;
    uint32_t maxval;
    int use_table;
    uint16_t table[MAPPING_TABLE_SIZE]; // maxval is at most 65535
};

// Ready to map the run's samples; samples is how many will be mapped.
void init_sample_mapping(sample_mapping *m, const run_state *run,
                         size_t samples);

// Maps count samples, given as the bytes read from the file, into one field
// of count pixels (0 red, 1 green, 2 blue), leaving the other fields alone.
// Each value is map_sample of the sample as read_value decodes it.
void map_samples(const sample_mapping *m, const unsigned char *bytes,
                 size_t count, pixel *row, int field);

// The same for the three planes of a colour image at once, count samples of
// each (red, green, blue), into whole pixels.
void map_color_samples(const sample_mapping *m,
                       const unsigned char *const bytes[3], size_t count,
                       pixel *row);

// Reads the planes, builds the image, writes it to standard output,
// releases everything and ends the run with status 0.
[[noreturn]] void convert_raster(run_state *run);

#endif
