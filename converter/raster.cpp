// The walk over planes and rows: reading the planes, mapping each row and
// writing the image.
#include "raster.h"

#include "source.h"
#include "mapping.h"

#include <cstdlib>

// Rows are read in bands of about this many bytes of each plane: few
// reads, and the band stays in cache while its rows are mapped and written.
static const uint64_t BAND_BYTES = 1 << 18;

// Announces each plane up to the last one read, as it is reached, and
// reads past or keeps the planes before the rows are written.  A regular
// file is only checked to hold each plane, so that a short one ends with
// the same messages and error as a read through it would.
static void walk_planes(fits_input *input, const image_info *image,
                        plane_reading reading, int png)
{
    const int color = image->kind == OUTPUT_COLOR;
    if (png)
        pm_message("writing PNG file");
    else
        pm_message(color ? "writing PPM file" : "writing PGM file");
    const int64_t last = color ? image->planes : image->imagenum;
    // The counter is wider than a plane number: a file of 2147483647 planes
    // must not overflow it on the way out of the loop.
    for (int64_t plane = 1; plane <= last; plane++) {
        const int converted = color || plane == image->imagenum;
        if (!converted)
            pm_message("skipping image plane %d of %d", (int)plane, image->planes);
        else if (image->planes > 1)
            pm_message("reading image plane %d of %d", (int)plane, image->planes);
        if (reading == READ_HELD && converted)
            hold_plane(input, image, plane);
        else if (reading != READ_IN_ORDER || !converted)
            skip_plane(input, image, plane);
    }
}

// The negative of a mapped row: each sample s becomes top - s, top the
// maxval the header carries (at least 1).  A gray pixel's value is its
// third field.
static void invert_row(pixel *row, int cols, int color, uint32_t top)
{
    for (int i = 0; i < cols; i++) {
        if (color) {
            row[i].r = top - row[i].r;
            row[i].g = top - row[i].g;
        }
        row[i].b = top - row[i].b;
    }
}

// Maps and writes every row, reading them a band at a time: from the
// bottom up for -flip, and the three planes side by side for colour.
static void write_rows(const run_options *opt, fits_input *input,
                       const image_info *image, const sample_mapping *m,
                       uint32_t maxval)
{
    const int color = image->kind == OUTPUT_COLOR;
    const int format = color ? PPM_FORMAT : PGM_FORMAT;
    const int planes = color ? 3 : 1;
    const int64_t first_plane = color ? 1 : image->imagenum;
    const uint64_t cols = (uint64_t)image->cols;
    const uint64_t row_bytes = cols * (uint64_t)image->type->bytes;
    uint64_t band_rows = BAND_BYTES / row_bytes;
    if (band_rows < 1)
        band_rows = 1;
    if (band_rows > (uint64_t)image->rows)
        band_rows = (uint64_t)image->rows;

    // One row of pixels; a fresh one is all zero bytes, so the first two
    // fields of every gray pixel are already 0.
    pixel **row = (pixel **)pm_allocarray(image->cols, 1, (int)sizeof(pixel));
    // Where a band is read to, unless the input holds it already.
    unsigned char *scratch[3] = {nullptr, nullptr, nullptr};
    for (int p = 0; p < planes; p++) {
        scratch[p] = (unsigned char *)malloc((size_t)(band_rows * row_bytes));
        if (scratch[p] == nullptr)
            pm_error("out of memory for a band of %llu rows", (unsigned long long)band_rows);
    }

    if (opt->png)
        pnm_writepnginit(stdout, image->cols, image->rows, maxval, format);
    else
        pnm_writepnminit(stdout, image->cols, image->rows, maxval, format, opt->noraw);
    const uint64_t rows = (uint64_t)image->rows;
    pm_progress_start("writing", "rows", rows);
    for (uint64_t done = 0; done < rows; done += band_rows) {
        const uint64_t n = rows - done < band_rows ? rows - done : band_rows;
        pm_progress_update(done);
        // The band of input rows that gives the next n output rows.
        const uint64_t first_row = opt->flip ? rows - done - n : done;
        const unsigned char *band[3];
        for (int p = 0; p < planes; p++)
            band[p] = read_samples(input, image, first_plane + p, first_row * cols,
                                   n * cols, scratch[p]);
        for (uint64_t i = 0; i < n; i++) {
            const uint64_t r = opt->flip ? n - 1 - i : i;
            if (color) {
                const unsigned char *const at[3] = {band[0] + r * row_bytes,
                                                    band[1] + r * row_bytes,
                                                    band[2] + r * row_bytes};
                map_color_samples(m, at, (size_t)cols, row[0]);
            } else {
                map_samples(m, band[0] + r * row_bytes, (size_t)cols, row[0], 2);
            }
            if (opt->invert)
                invert_row(row[0], image->cols, color, maxval == 0 ? 1 : maxval);
            if (opt->png)
                pnm_writepngrow(stdout, row[0], image->cols, maxval, format);
            else
                pnm_writepnmrow(stdout, row[0], image->cols, maxval, format, opt->noraw);
        }
    }
    pm_progress_end();
    if (opt->png)
        pnm_writepngend(stdout);
    for (int p = 0; p < planes; p++)
        free(scratch[p]);
    pm_freearray((void **)row, 1);
}

void convert_image(const run_options *opt, fits_input *input,
                   const image_info *image, const scaling *s)
{
    // Static: the table is too large for the stack, and one run maps once.
    static sample_mapping mapping;
    init_sample_mapping(&mapping, &image->header, s, plane_samples(image));

    // A regular file was sized; other input is read whole before the first
    // byte is written, so that what ends it early leaves standard output
    // empty.  Only input a scan has just read through, of one plane read
    // from the top down, is streamed as it is read.
    const plane_reading reading =
        conversion_reading(input, s->scanned && image->kind == OUTPUT_GRAY && !opt->flip);
    walk_planes(input, image, reading, opt->png);
    // A damaged tile of an image no scan has decoded is found before the
    // first byte is written.
    if (!s->scanned)
        decode_planes_ahead(input, image);
    // Decompressed input is checked to its end before its image is written.
    if (reading == READ_HELD)
        finish_input(input);

    write_rows(opt, input, image, &mapping, s->maxval);
    if (reading == READ_IN_ORDER)
        finish_input(input);
}
