// Reading the planes into the pixel array and writing the image.
#include "converter.h"

#include "fits_sample.h"

#include <cstdlib>

static const size_t RASTER_CHUNK = 4096;

// field: 0 red, 1 green, 2 blue; nullptr rows means read and drop.
static void read_plane(run_state *run, pixel **rows, int field)
{
    double samples[RASTER_CHUNK];
    const fits_header *h = &run->header;
    for (int r = 0; r < run->rows; r++) {
        // -flip chooses the destination row, so the image is still read in
        // one pass, in file order.
        const int dest = run->flip ? run->rows - 1 - r : r;
        pixel *row = rows != nullptr ? rows[dest] : nullptr;
        size_t c = 0;
        while (c < (size_t)run->cols) {
            size_t n = (size_t)run->cols - c;
            if (n > RASTER_CHUNK)
                n = RASTER_CHUNK;
            read_values(run->in, h->bitpix, samples, n);
            if (row != nullptr) {
                for (size_t i = 0; i < n; i++) {
                    uint32_t value = map_sample(samples[i], h->bscale, h->bzero,
                                                run->datamin, run->scale,
                                                run->maxval);
                    pixel *px = &row[c + i];
                    if (field == 0)
                        px->r = value;
                    else if (field == 1)
                        px->g = value;
                    else
                        px->b = value;
                }
            }
            c += n;
        }
    }
}

static void read_gray(run_state *run, pixel **pixels)
{
    pm_message("writing PGM file");
    for (int plane = 1; plane <= run->imagenum; plane++) {
        if (plane != run->imagenum) {
            pm_message("skipping image plane %d of %d", plane, run->planes);
            read_plane(run, nullptr, 0);
        } else {
            if (run->planes > 1)
                pm_message("reading image plane %d of %d", plane, run->planes);
            // A fresh array is all zero bytes, so the first two fields of
            // every gray pixel are already 0.
            read_plane(run, pixels, 2);
        }
    }
}

static void read_color(run_state *run, pixel **pixels)
{
    pm_message("writing PPM file");
    for (int plane = 1; plane <= run->planes; plane++) {
        pm_message("reading image plane %d of %d", plane, run->planes);
        read_plane(run, pixels, plane - 1);
    }
}

void convert_raster(run_state *run)
{
    pixel **pixels =
        (pixel **)pm_allocarray(run->cols, run->rows, (int)sizeof(pixel));
    if (run->kind == OUTPUT_GRAY)
        read_gray(run, pixels);
    else
        read_color(run, pixels);
    // A decompressed file is checked to its end before its image is written.
    pm_finish_input(run->in);

    pnm_writepnm(stdout, pixels, run->cols, run->rows, run->maxval,
                 run->kind == OUTPUT_GRAY ? PGM_FORMAT : PPM_FORMAT,
                 run->noraw);
    pm_freearray((void **)pixels, run->rows);
    pm_close(run->in);
    pm_close(stdout);
    exit(0);
}
