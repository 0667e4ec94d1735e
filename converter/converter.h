// The records of one conversion run and the steps that make it up.
//
// A run is: the options (written only while the command line is read), the
// input (owned by the input layer, input.h), the image (which HDU, its
// header, size and planes, and what is converted), and the scaling (the
// intensity range and how it maps onto 0..maxval).  main.cpp calls the
// steps in order and owns how the run ends.
#ifndef CONVERTER_H
#define CONVERTER_H

#include "fits_hdu.h"
#include "fits_header.h"
#include "fits_sample.h"
#include "imagelib.h"
#include "stretch.h"

#include <cstdint>
#include <cstdio>

enum output_kind { OUTPUT_GRAY, OUTPUT_COLOR };

extern const char FITSCONV_USAGE[];
extern const char FITSCONV_OPTION_HELP[];

// What the command line asked for.
struct run_options {
    int imagenum;           // -image: the plane asked for, from 1; 0 none
    int min_given;
    int max_given;
    double min_arg;
    double max_arg;
    int scanmax;
    int noraw;
    int printmax;
    int flip;               // rows bottom-up: input row r is output row rows-1-r
    int depth;              // 8 or 16 fixes maxval at 255 or 65535; 0 does not
    int percent_given;
    double percent;         // the range holds the central percent of the samples
    int zscale;             // the range is the zscale range of the samples
    stretch_spec stretch;   // the curve laid over the range; linear by default
    const char *input_name; // nullptr for standard input (no name, or "-")
};

// The image being converted: its header and what of it is read.
struct image_info {
    fits_header header;
    const sample_type *type; // from header.bitpix, once the header is judged
    int cols;
    int rows;
    int planes;
    int imagenum;            // the plane converted, from 1; 0 for colour
    output_kind kind;
};

// The intensity range and its mapping onto the output's 0..maxval.
struct scaling {
    double datamin;
    double datamax;
    uint32_t maxval;
    double scale;            // output steps per physical unit (linear)
    stretch_spec stretch;    // the curve over the range: any but linear
                             // fixes maxval at 255 (65535 with -depth 16)
    int scanned;             // the data was read through by a scan
};

// Everything cleared.
void init_run_options(run_options *opt);

// The header fields at 0 and the range at its markers.
void init_image_info(image_info *image);

struct fits_input;

// Reads the options and the optional input name from argv (after pnm_init),
// and opens the input (open_input) as soon as its name is known, handing it
// the HDU asked for (-hdu).  Every
// command-line error ends in pm_usage.
void parse_command_line(run_options *opt, fits_input *input, int argc,
                        char **argv);

// Judges the header: errors for what cannot be converted, the axes warning,
// then the plane, the plane count and the output kind.
void check_header(image_info *image, const run_options *opt);

// Settles datamin and datamax (header, options, or a scan of the data that
// reopens the input), then maxval and scale.  The input is left at the
// first data byte of the image.
void settle_range(const run_options *opt, fits_input *input, image_info *image,
                  scaling *s);

// maxval and scale from a settled range and s->stretch; depth as -depth
// gives it.
void compute_scaling(int depth, scaling *s);

// The number of samples of each plane, and the bytes of one plane.  A plane
// of more bytes than 64 bits can count gives UINT64_MAX, which no input can
// hold.
uint64_t plane_samples(const image_info *image);
uint64_t plane_bytes(const image_info *image);

// For -percent: the sample values (before bscale and bzero) at ranks k_lo
// and k_hi of the counted samples sorted ascending, NaN and the samples
// BLANK marks undefined left out, where
// q = (100 - percent) / 200, k_lo = floor(q * (N - 1)) and k_hi = N - 1 -
// k_lo.  Rank 0 and rank N - 1 are the scan's own extremes; with no counted
// sample *lo and *hi stay at the scan's starting bounds.  Every pass after
// the first reopens the input.  Memory does not grow with the image.
void percentile_range(const run_options *opt, fits_input *input,
                      image_info *image, double *lo, double *hi);

// For -zscale: the zscale range (zscale.h) of the physical values of the
// samples the conversion reads (the chosen plane, or the three planes in
// file order), NaN and infinities left out.  Returns 0, leaving *lo and *hi
// alone, when there is no finite value.  Reads the input once to count the
// finite values, unless every sample must give one, and once more to take
// the sample, reopening it in between.
int zscale_file_range(fits_input *input, image_info *image, double *lo,
                      double *hi);

// Folds count samples of this bitpix, given as the bytes read from the file,
// into the scan's extremes: the result is exactly what reading them one by
// one with read_value and applying "if (v > *hi) *hi = v; if (v < *lo)
// *lo = v;" in file order gives, NaN, infinities and signed zeros included,
// where samples whose stored value is blank are passed over (FITS_NO_BLANK:
// none is; see fits_blank_value).
void fold_extremes(int bitpix, const unsigned char *bytes, size_t count,
                   int64_t blank, double *lo, double *hi);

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
// An undefined sample (its stored value is BLANK) becomes maxval, as NaN
// does.  A stretch (any curve but linear) maps each physical value v as
// map_stretched(v, datamin, datamax, maxval, &stretch) does: through the
// table, through the curve's levels (stretch.h) when there are enough
// samples to pay for them, or one evaluation of the curve at a time.
const int MAPPING_TABLE_SIZE = 65536;
struct sample_mapping {
    int bitpix;
    double bscale;
    double bzero;
    double datamin;
    double datamax;
    double scale;
    uint32_t maxval;
    int64_t blank;          // fits_blank_value of the header
    stretch_spec stretch;
    int use_table;
    int use_levels;
    stretch_levels levels;
    int use_cuts;           // levels carried over to physical values (wide types)
    stretch_cuts cuts;
    uint16_t table[MAPPING_TABLE_SIZE]; // maxval is at most 65535
};

// Ready to map samples of the header's type with the scaling; samples is
// how many will be mapped.
void init_sample_mapping(sample_mapping *m, const fits_header *header,
                         const scaling *s, uint64_t samples);

// Maps count samples, given as the bytes read from the file, into one field
// of count pixels (0 red, 1 green, 2 blue), leaving the other fields alone.
// Each value is map_sample of the sample as read_value decodes it, or with
// a stretch, map_stretched of its physical value; an undefined sample
// becomes maxval.
void map_samples(const sample_mapping *m, const unsigned char *bytes,
                 size_t count, pixel *row, int field);

// The same for the three planes of a colour image at once, count samples of
// each (red, green, blue), into whole pixels.
void map_color_samples(const sample_mapping *m,
                       const unsigned char *const bytes[3], size_t count,
                       pixel *row);

// Reads the planes and writes the image to standard output, row by row as
// they are read.  Nothing reaches standard output when a failure can be
// known before the first image byte: a regular file is sized first, and
// other input is read into memory first unless a scan has read it through.
void convert_image(const run_options *opt, fits_input *input,
                   const image_info *image, const scaling *s);

// The whole run, as main runs it; returns the exit status of a run that
// did not end inside the library.
int fitsconv_main(int argc, char **argv);

#endif
