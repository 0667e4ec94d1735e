// The walk over planes and rows: reading the planes, mapping each row and
// writing the image.
#include "raster.h"

#include "source.h"
#include "mapping.h"
#include "parts.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// Rows are read in bands of about this many bytes of each plane: few
// reads, and the band stays in cache while its rows are mapped and written.
static const uint64_t BAND_BYTES = 1 << 18;

// Announces each plane of the image up to the last one read, as it is
// reached, and reads past or keeps the planes before the rows are written.
// A regular file is only checked to hold each plane, so that a short one
// ends with the same messages and error as a read through it would.
static void walk_planes(fits_input *input, const image_info *image,
                        plane_reading reading)
{
    const int color = image->kind == OUTPUT_COLOR;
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

static void announce_writing(int png, int color)
{
    if (png)
        pm_message("writing PNG file");
    else
        pm_message(color ? "writing PPM file" : "writing PGM file");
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

// Memory for one row of the image's width.
static void *row_memory(uint64_t bytes)
{
    void *memory = malloc((size_t)bytes);
    if (memory == nullptr)
        pm_error("out of memory");
    return memory;
}

// Where each channel of the output comes from: a plane of an input, and
// the mapping of its samples.
struct raster_channel {
    fits_input *input;
    const image_info *image;
    int64_t plane;
    const sample_mapping *mapping;
};

// How the channels become pixels.
enum raster_mix {
    MIX_GRAY,     // one channel, gray
    MIX_CUBE,     // the three planes of one image, on one mapping
    MIX_CHANNELS, // three images, each on its own mapping; a pixel undefined
                  // in any is maxval in all three
    MIX_LUPTON,   // three planes or images, through the Lupton composite
};

// Maps one row of each channel's samples (at[p]) into row; values holds
// a row of physical values per channel for the Lupton composite.
static void map_row(const run_options *opt, const raster_channel *channel, raster_mix mix,
                    const lupton_mapping *lupton, uint32_t maxval, const unsigned char **at,
                    double **values, pixel *row)
{
    const int cols_int = channel[0].image->cols;
    const size_t cols = (size_t)cols_int;
    switch (mix) {
    case MIX_GRAY:
        map_samples(channel[0].mapping, at[0], cols, row, 2);
        break;
    case MIX_CUBE:
        map_color_samples(channel[0].mapping, at, cols, row);
        break;
    case MIX_CHANNELS:
        for (int p = 0; p < 3; p++)
            map_samples(channel[p].mapping, at[p], cols, row, p);
        for (int p = 0; p < 3; p++)
            if (may_be_undefined(channel[p].image))
                whiten_undefined(channel[p].image, at[p], cols, row, maxval);
        break;
    case MIX_LUPTON:
        for (int p = 0; p < 3; p++)
            physical_values(channel[p].image, at[p], cols, values[p]);
        map_lupton_pixels(lupton, values[0], values[1], values[2], cols, row);
        break;
    }
    if (opt->invert)
        invert_row(row, cols_int, mix != MIX_GRAY, maxval == 0 ? 1 : maxval);
}

// The rows on every core: each band of rows is read, mapped and put into
// the output's bytes (PGM/PPM) or pixels (PNG, whose encoder keeps state
// from row to row) on a worker, and written in order by the calling
// thread.
struct band_slot {
    unsigned char *scratch[3]; // the band's samples of each channel
    double *values[3];         // a row of physical values (Lupton)
    pixel *pixels;             // one row, or the band's rows for PNG
    unsigned char *out;        // the band's encoded rows
    size_t out_bytes;
};

struct band_job {
    const run_options *opt;
    const raster_channel *channel;
    raster_mix mix;
    const lupton_mapping *lupton;
    uint32_t maxval;
    int planes;
    int format;
    uint64_t cols, rows, band_rows;
    uint64_t row_bytes[3];
    size_t encoded_most;       // one encoded row at most
    std::vector<band_slot> slots;
};

// Memory for a slot, taken the first time it is used.
static void *slot_memory(uint64_t bytes)
{
    void *memory = malloc(bytes > 0 ? (size_t)bytes : 1);
    if (memory == nullptr)
        pm_error("out of memory");
    return memory;
}

static void ready_slot(band_job *job, band_slot *b)
{
    if (b->pixels != nullptr)
        return;
    const uint64_t n = job->band_rows;
    for (int p = 0; p < job->planes; p++)
        b->scratch[p] = (unsigned char *)slot_memory(n * job->row_bytes[p]);
    if (job->mix == MIX_LUPTON)
        for (int p = 0; p < 3; p++)
            b->values[p] = (double *)slot_memory(job->cols * sizeof(double));
    if (!job->opt->png)
        b->out = (unsigned char *)slot_memory(n * job->encoded_most);
    // Zero bytes: the first two fields of every gray pixel are 0.
    const uint64_t pixel_rows = job->opt->png ? n : 1;
    b->pixels = (pixel *)calloc((size_t)(pixel_rows * job->cols) + 1, sizeof(pixel));
    if (b->pixels == nullptr)
        pm_error("out of memory");
}

static void make_band(void *context, uint64_t band, int worker, int slot)
{
    band_job *job = (band_job *)context;
    band_slot *b = &job->slots[(size_t)slot];
    ready_slot(job, b);
    const uint64_t done = band * job->band_rows;
    const uint64_t n = job->rows - done < job->band_rows ? job->rows - done : job->band_rows;
    const uint64_t first_row = job->opt->flip ? job->rows - done - n : done;
    const unsigned char *read[3];
    for (int p = 0; p < job->planes; p++) {
        const raster_channel *c = &job->channel[p];
        read[p] = worker == CALLING_THREAD
                      ? read_samples(c->input, c->image, c->plane, first_row * job->cols,
                                     n * job->cols, b->scratch[p])
                      : read_samples_in_parallel(c->input, c->image, c->plane,
                                                 first_row * job->cols, n * job->cols,
                                                 b->scratch[p]);
    }
    b->out_bytes = 0;
    for (uint64_t i = 0; i < n; i++) {
        const uint64_t r = job->opt->flip ? n - 1 - i : i;
        const unsigned char *at[3];
        for (int p = 0; p < job->planes; p++)
            at[p] = read[p] + r * job->row_bytes[p];
        pixel *row = job->opt->png ? b->pixels + i * job->cols : b->pixels;
        map_row(job->opt, job->channel, job->mix, job->lupton, job->maxval, at, b->values, row);
        if (!job->opt->png)
            b->out_bytes += pnm_encodepnmrow(row, (int)job->cols, job->maxval, job->format,
                                             job->opt->noraw, b->out + b->out_bytes);
    }
}

static void take_band(void *context, uint64_t band, int slot)
{
    band_job *job = (band_job *)context;
    const band_slot *b = &job->slots[(size_t)slot];
    const uint64_t done = band * job->band_rows;
    pm_progress_update(done);
    if (!job->opt->png) {
        pnm_writeencoded(stdout, b->out, b->out_bytes);
        return;
    }
    const uint64_t n = job->rows - done < job->band_rows ? job->rows - done : job->band_rows;
    for (uint64_t i = 0; i < n; i++)
        pnm_writepngrow(stdout, b->pixels + i * job->cols, (int)job->cols, job->maxval,
                        job->format);
}


// Whether the rows are written on threads, and then writes them: the
// threads the run has, every channel readable from any thread, and
// enough bands for more than one.
static int write_rows_on_threads(const run_options *opt, const raster_channel *channel,
                                 raster_mix mix, const lupton_mapping *lupton,
                                 uint32_t maxval)
{
    const int threads = run_threads();
    const int color = mix != MIX_GRAY;
    band_job job;
    job.opt = opt;
    job.channel = channel;
    job.mix = mix;
    job.lupton = lupton;
    job.maxval = maxval;
    job.planes = color ? 3 : 1;
    job.format = color ? PPM_FORMAT : PGM_FORMAT;
    job.cols = (uint64_t)channel[0].image->cols;
    job.rows = (uint64_t)channel[0].image->rows;
    uint64_t all_row_bytes = 0;
    for (int p = 0; p < job.planes; p++) {
        job.row_bytes[p] = job.cols * (uint64_t)channel[p].image->type->bytes;
        all_row_bytes += job.row_bytes[p];
    }
    job.encoded_most = pnm_encoded_row_most((int)job.cols, maxval, job.format, opt->noraw);
    // Bands of about threaded_part_bytes of samples (all channels
    // together) are made on the workers: enough to pay for handing one
    // over, few enough to keep every core busy and the slots small.
    const uint64_t band_bytes = threaded_part_bytes();
    if (threads < 2 || job.cols == 0 || job.encoded_most == 0 ||
        job.rows * all_row_bytes < 4 * band_bytes)
        return 0;
    for (int p = 0; p < job.planes; p++)
        if (!input_reads_in_parallel(channel[p].input, channel[p].image))
            return 0;
    job.band_rows = band_bytes / all_row_bytes;
    // What a band is made into stays within a few times its samples: the
    // plain form's digits, or PNG's pixels.
    const uint64_t made_row_bytes =
        opt->png ? job.cols * sizeof(pixel) : (uint64_t)job.encoded_most;
    if (job.band_rows > 4 * band_bytes / made_row_bytes)
        job.band_rows = 4 * band_bytes / made_row_bytes;
    if (job.band_rows < 1)
        job.band_rows = 1;
    const uint64_t bands = (job.rows + job.band_rows - 1) / job.band_rows;

    part_work work;
    work.parts = bands;
    work.workers = (uint64_t)threads < bands ? threads : (int)bands;
    work.slots = work.workers + 2;
    work.context = &job;
    work.make = make_band;
    work.take = take_band;
    // Bands already written cannot be taken back: the calling thread
    // carries on from a failed one.
    work.give_up_on_failure = 0;
    job.slots.assign((size_t)work.slots, band_slot{});

    if (opt->png) {
        pnm_writepnginit(stdout, (int)job.cols, (int)job.rows, maxval, job.format);
    } else {
        pnm_writepnminit(stdout, (int)job.cols, (int)job.rows, maxval, job.format, opt->noraw);
        pnm_prepare_encoding((int)job.cols, (int)job.rows, maxval, job.format, opt->noraw);
    }
    pm_progress_start("writing", "rows", job.rows);
    run_parts(&work);
    pm_progress_end();
    if (opt->png)
        pnm_writepngend(stdout);
    for (band_slot &b : job.slots) {
        for (int p = 0; p < 3; p++) {
            free(b.scratch[p]);
            free(b.values[p]);
        }
        free(b.pixels);
        free(b.out);
    }
    return 1;
}

// Maps and writes every row, reading them a band at a time: from the
// bottom up for -flip, and the channels side by side for colour.
static void write_rows(const run_options *opt, const raster_channel *channel,
                       raster_mix mix, const lupton_mapping *lupton,
                       uint32_t maxval)
{
    if (write_rows_on_threads(opt, channel, mix, lupton, maxval))
        return;
    const int color = mix != MIX_GRAY;
    const int format = color ? PPM_FORMAT : PGM_FORMAT;
    const int planes = color ? 3 : 1;
    const int cols_int = channel[0].image->cols;
    const uint64_t cols = (uint64_t)cols_int;
    const uint64_t rows = (uint64_t)channel[0].image->rows;
    uint64_t row_bytes[3] = {0, 0, 0};
    uint64_t widest = 0;
    for (int p = 0; p < planes; p++) {
        row_bytes[p] = cols * (uint64_t)channel[p].image->type->bytes;
        if (row_bytes[p] > widest)
            widest = row_bytes[p];
    }
    uint64_t band_rows = BAND_BYTES / widest;
    if (band_rows < 1)
        band_rows = 1;
    if (band_rows > rows)
        band_rows = rows;

    // One row of pixels; a fresh one is all zero bytes, so the first two
    // fields of every gray pixel are already 0.
    pixel **row = (pixel **)pm_allocarray(cols_int, 1, (int)sizeof(pixel));
    // Where a band is read to, unless the input holds it already.
    unsigned char *scratch[3] = {nullptr, nullptr, nullptr};
    for (int p = 0; p < planes; p++) {
        scratch[p] = (unsigned char *)malloc((size_t)(band_rows * row_bytes[p]));
        if (scratch[p] == nullptr)
            pm_error("out of memory for a band of %llu rows", (unsigned long long)band_rows);
    }
    // A row's physical values, for the Lupton composite.
    double *values[3] = {nullptr, nullptr, nullptr};
    if (mix == MIX_LUPTON)
        for (int p = 0; p < 3; p++)
            values[p] = (double *)row_memory(cols * sizeof(double));

    if (opt->png)
        pnm_writepnginit(stdout, cols_int, (int)rows, maxval, format);
    else
        pnm_writepnminit(stdout, cols_int, (int)rows, maxval, format, opt->noraw);
    pm_progress_start("writing", "rows", rows);
    for (uint64_t done = 0; done < rows; done += band_rows) {
        const uint64_t n = rows - done < band_rows ? rows - done : band_rows;
        pm_progress_update(done);
        // The band of input rows that gives the next n output rows.
        const uint64_t first_row = opt->flip ? rows - done - n : done;
        const unsigned char *band[3];
        for (int p = 0; p < planes; p++)
            band[p] = read_samples(channel[p].input, channel[p].image, channel[p].plane,
                                   first_row * cols, n * cols, scratch[p]);
        for (uint64_t i = 0; i < n; i++) {
            const uint64_t r = opt->flip ? n - 1 - i : i;
            const unsigned char *at[3];
            for (int p = 0; p < planes; p++)
                at[p] = band[p] + r * row_bytes[p];
            map_row(opt, channel, mix, lupton, maxval, at, values, row[0]);
            if (opt->png)
                pnm_writepngrow(stdout, row[0], cols_int, maxval, format);
            else
                pnm_writepnmrow(stdout, row[0], cols_int, maxval, format, opt->noraw);
        }
    }
    pm_progress_end();
    if (opt->png)
        pnm_writepngend(stdout);
    for (int p = 0; p < planes; p++) {
        free(scratch[p]);
        free(values[p]);
    }
    pm_freearray((void **)row, 1);
}

// Gets an input's planes ready for its rows to be read: announced, held or
// passed over, every tile decoded, and decompressed input checked to its
// end unless it is streamed.  Returns how the rows are read.
static plane_reading ready_planes(const run_options *opt, fits_input *input,
                                  const image_info *image, const scaling *s)
{
    // A regular file was sized; other input is read whole before the first
    // byte is written, so that what ends it early leaves standard output
    // empty.  Only input a scan has just read through, of one plane read
    // from the top down, is streamed as it is read.
    const plane_reading reading =
        conversion_reading(input, s->scanned && image->kind == OUTPUT_GRAY && !opt->flip);
    walk_planes(input, image, reading);
    // A damaged tile of an image no scan has decoded is found before the
    // first byte is written.
    if (!s->scanned)
        decode_planes_ahead(input, image);
    // Decompressed input is checked to its end before its image is written.
    if (reading == READ_HELD)
        finish_input(input);
    return reading;
}

void convert_image(const run_options *opt, fits_input *input,
                   const image_info *image, const scaling *s)
{
    // Static: the table is too large for the stack, and one run maps once.
    static sample_mapping mapping;
    init_sample_mapping(&mapping, &image->header, s, plane_samples(image));
    lupton_mapping lupton;
    if (opt->lupton.given)
        init_lupton_mapping(&lupton, &opt->lupton, opt->min_given ? opt->min_arg : 0.0,
                            s->maxval);

    const int color = image->kind == OUTPUT_COLOR;
    announce_writing(opt->png, color);
    const plane_reading reading = ready_planes(opt, input, image, s);

    raster_channel channel[3];
    for (int p = 0; p < 3; p++)
        channel[p] = {input, image, color ? 1 + p : image->imagenum, &mapping};
    const raster_mix mix = !color ? MIX_GRAY : opt->lupton.given ? MIX_LUPTON : MIX_CUBE;
    write_rows(opt, channel, mix, &lupton, s->maxval);
    if (reading == READ_IN_ORDER)
        finish_input(input);
}

void convert_composite(const run_options *opt, fits_input inputs[],
                       const image_info images[], const scaling s[])
{
    static sample_mapping mapping[COMPOSITE_INPUTS];
    lupton_mapping lupton;
    if (opt->lupton.given)
        init_lupton_mapping(&lupton, &opt->lupton, opt->min_given ? opt->min_arg : 0.0,
                            s[0].maxval);
    raster_channel channel[COMPOSITE_INPUTS];
    for (int c = 0; c < COMPOSITE_INPUTS; c++) {
        init_sample_mapping(&mapping[c], &images[c].header, &s[c], plane_samples(&images[c]));
        channel[c] = {&inputs[c], &images[c], images[c].imagenum, &mapping[c]};
    }

    announce_writing(opt->png, 1);
    plane_reading reading[COMPOSITE_INPUTS];
    for (int c = 0; c < COMPOSITE_INPUTS; c++)
        reading[c] = ready_planes(opt, &inputs[c], &images[c], &s[c]);
    write_rows(opt, channel, opt->lupton.given ? MIX_LUPTON : MIX_CHANNELS, &lupton,
               s[0].maxval);
    for (int c = 0; c < COMPOSITE_INPUTS; c++)
        if (reading[c] == READ_IN_ORDER)
            finish_input(&inputs[c]);
}
