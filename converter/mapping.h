// The mapping of samples onto 0..maxval: linear, or through a stretch's
// curve (stretch.h), by a table of every value of an 8- or 16-bit sample,
// by the curve's levels and cuts (stretch_levels.h), or one sample at a
// time; all of them give the same values.
#ifndef CONVERTER_MAPPING_H
#define CONVERTER_MAPPING_H

#include "range.h"
#include "fits_sample.h"
#include "imagelib.h"
#include "stretch_levels.h"

#include <cstddef>
#include <cstdint>

// maxval and scale from a settled range and s->stretch; depth as -depth
// gives it.
void compute_scaling(int depth, scaling *s);

// Output steps per physical unit of the linear mapping: maxval over the
// width, or 1 when the range has none.
inline double linear_scale(double datamin, double datamax, uint32_t maxval)
{
    return datamax == datamin ? 1.0 : maxval / (datamax - datamin);
}

// One sample mapped onto 0..maxval.
inline uint32_t map_sample(double v, double bscale, double bzero,
                           double datamin, double scale, uint32_t maxval)
{
    return clamp_to_maxval(((v * bscale + bzero) - datamin) * scale, maxval);
}

// The sample for the physical value v, on the range datamin..datamax
// (datamin <= datamax), with top sample maxval:
//   - linear: k = (v - datamin) * scale, scale = maxval / (datamax -
//     datamin) or 1 when the two are equal; trunc(k) within 0..maxval, and
//     maxval when k is NaN;
//   - any other curve: v NaN gives maxval; x = stretch_place(v, datamin,
//     datamax); then trunc(stretch_value(x) * maxval) within 0..maxval,
//     and maxval when that product is NaN.
uint32_t map_stretched(double v, double datamin, double datamax,
                       uint32_t maxval, const stretch_spec *spec);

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
    const sample_type *type;
    double bscale;
    double bzero;
    sample_blank blank;     // fits_blank of the header
    scaling range;          // the range, maxval, scale and curve
    loop_form form;         // LOOP_FAST; LOOP_PLAIN for the tests
    int use_table;
    int use_levels;
    stretch_levels levels;
    int use_cuts;           // levels carried over to physical values (wide types)
    stretch_cuts cuts;
    uint16_t table[MAPPING_TABLE_SIZE]; // maxval is at most 65535
};

// Ready to map samples of the header's type with the scaling; samples is
// how many will be mapped.  m->form is LOOP_FAST; set it after for the
// plain loops.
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

// The physical values v * BSCALE + BZERO of count samples of the image,
// given as the bytes read from the file; an undefined sample (its stored
// value is BLANK) becomes NaN.
void physical_values(const image_info *image, const unsigned char *bytes,
                     size_t count, double *out);

// Whether the image's samples can be undefined: floating-point samples
// (NaN), or integers with a BLANK value.
int may_be_undefined(const image_info *image);

// Sets all three fields of row[i] to maxval for each of the count samples
// that is undefined (NaN, or an integer whose stored value is BLANK),
// leaving the other pixels alone.
void whiten_undefined(const image_info *image, const unsigned char *bytes,
                      size_t count, pixel *row, uint32_t maxval);

#endif
