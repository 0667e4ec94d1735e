// The records of one conversion run and its first steps.
//
// A run is a pipeline of stages, each asking the one before it for data:
// the source (source.h: the bytes of the chosen HDU's planes), the samples
// (fits_sample.h: one description per sample type and the one dispatch on
// it), the range (range.h: header, scan, -percent, -zscale), the mapping
// (mapping.h: linear or through a stretch) and the raster (raster.h: the
// walk over planes and rows into the PGM/PPM or PNG writer).  Here are the
// options (written only while the command line is read) and the image
// (which HDU, its header, size and planes, and what is converted);
// run.cpp calls the steps in order and owns how the run ends.
#ifndef CONVERTER_H
#define CONVERTER_H

#include "fits_hdu.h"
#include "fits_header.h"
#include "fits_sample.h"
#include "imagelib.h"
#include "lupton.h"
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
    int invert;             // a negative: each sample s written as maxval - s
    int png;                // PNG instead of PGM/PPM on standard output
    int depth;              // 8 or 16 fixes maxval at 255 or 65535; 0 does not
    int percent_given;
    double percent;         // the range holds the central percent of the samples
    int percent_pair;       // -percent LO,HI: the range runs from the LO to
    double percent_lo;      // the HI percentile instead
    double percent_hi;
    int zscale;             // the range is the zscale range of the samples
    stretch_spec stretch;   // the curve laid over the range; linear by default
    int section_given;      // -section X1:X2,Y1:Y2: columns x1..x2 and rows
    int section_x1, section_x2; // y1..y2, from 1, inclusive, as the file
    int section_y1, section_y2; // numbers them
    int section_all_x;      // "*": the whole axis, its numbers unused
    int section_all_y;
    int bin;                // -bin N: N x N blocks; 0 when not given
    int threads;            // -threads, else FITSCONV_THREADS, else every
                            // core (parts.h); 0 until the command line is read
    lupton_spec lupton;     // -stretch lupton: the colour composite
    int input_count;        // 1, or 3 for a composite of three images
    const char *input_name; // the first input; nullptr for standard input
                            // (no name, or "-")
};

// A composite's channels: red, green, blue.
const int COMPOSITE_INPUTS = 3;

// The part of the file's planes a run reads (-section) and whether it is
// reduced by blocks (-bin).  The image's own size, type and header are
// what the rest of the run sees; only the source reads this.
struct image_cut {
    int file_cols;                // each plane as the file holds it
    int file_rows;
    const sample_type *file_type; // the stored samples
    int x0, y0;                   // the section's first column and row, from 0
    int cols, rows;               // the section's size
    int bin;                      // the block side; 0 when not binned
    double bscale, bzero;         // the file's scaling, which binning applies
    sample_blank blank;           // and its undefined samples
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
    image_cut cut;
};

// Everything cleared.
void init_run_options(run_options *opt);

// The header fields at 0 and the range at its markers.
void init_image_info(image_info *image);

struct fits_input;

// Sets image->cut from -section and -bin, and the image's size (and for
// -bin its type and header) to what they make: a section not wholly inside
// the image, or empty or reversed, ends the run with "section X1:X2,Y1:Y2
// is outside the W x H image"; a block side larger than either side of the
// section with "-bin N is larger than the W x H image".  Without them the
// cut is the whole image.
void cut_image(image_info *image, const run_options *opt);

// The header of a binned image: double samples (BITPIX -64) holding
// physical values, so BSCALE 1, BZERO 0 and no BLANK; the rest kept.
void bin_header(fits_header *h);

// Reads the options and the input names from argv (after pnm_init): none
// or one (standard input when none or "-"), or three for a composite, each
// opened (open_input) as soon as its name is known, into inputs[0] or
// inputs[0..2], with the HDU asked for: a name's suffix [N], [NAME] or
// [NAME,VER] when no file of the whole name exists, else -hdu.  Every
// command-line error ends in pm_usage.
void parse_command_line(run_options *opt, fits_input inputs[], int argc,
                        char **argv);

// Judges the header: errors for what cannot be converted, the axes warning,
// then the plane, the plane count and the output kind, and last the part
// of the image converted (cut_image).
void check_header(image_info *image, const run_options *opt);

// The number of samples of each plane, and the bytes of one plane.  A plane
// of more bytes than 64 bits can count gives UINT64_MAX, which no input can
// hold.
uint64_t plane_samples(const image_info *image);
uint64_t plane_bytes(const image_info *image);

// The whole run, as main runs it; returns the exit status of a run that
// did not end inside the library.
int fitsconv_main(int argc, char **argv);

#endif
