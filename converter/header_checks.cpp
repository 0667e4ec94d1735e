// Judging the header: what can be converted, which plane, gray or colour.
#include "converter.h"

#include "fits_hdu.h"

#include <cstring>

void init_run_state(run_state *run)
{
    memset(run, 0, sizeof *run);
    run->header.datamin = FITS_NO_DATAMIN;
    run->header.datamax = FITS_NO_DATAMAX;
    run->header.bscale = 1.0;
    run->kind = OUTPUT_GRAY;
}

// An extension to be converted must hold an image.  A table is named as
// what it is; a table holding a tile-compressed image gets its own advice.
static void check_extension(int hdu, const fits_hdu_layout *layout)
{
    if (strcmp(layout->xtension, "IMAGE") == 0)
        return;
    if (strcmp(layout->xtension, "BINTABLE") == 0 && layout->zimage)
        pm_error("HDU %d is a tile-compressed image; uncompress it first", hdu);
    pm_error("HDU %d is a %s extension, not an image", hdu, layout->xtension);
}

// The header of HDU run->hdu (from 1), read into a fresh record: nothing of
// the primary's values carries over to the extension.
static void read_extension_header(run_state *run)
{
    skip_to_hdu(run->in, run->hdu);
    fits_header header = {};
    fits_hdu_layout layout;
    const fits_hdu_read got = read_hdu_header(run->in, &header, &layout);
    if (got == FITS_HDU_ABSENT || !layout.is_extension)
        pm_error("no HDU %d in this file", run->hdu);
    if (got == FITS_HDU_CUT)
        pm_error("error reading header");
    check_extension(run->hdu, &layout);
    // XTENSION = 'IMAGE' stands where a primary header has SIMPLE = T.
    header.simple = 1;
    run->header = header;
}

// Archives often keep the image in an extension behind a primary header
// with no data.  Looks through the HDUs after such a primary for the first
// IMAGE extension with axes; the stream is then at its data.  Returns 0
// when there is none, or when a later HDU is cut short or cannot be sized
// (the search then ends quietly).
static int find_image_extension(run_state *run)
{
    for (int hdu = 1;; hdu++) {
        fits_header header = {};
        fits_hdu_layout layout;
        if (read_hdu_header(run->in, &header, &layout) != FITS_HDU_READ ||
            !layout.is_extension)
            return 0;
        if (strcmp(layout.xtension, "IMAGE") == 0 && layout.naxis >= 1) {
            pm_message("primary HDU has no image, converting HDU %d", hdu);
            header.simple = 1;
            run->header = header;
            run->hdu = hdu;
            return 1;
        }
        const int64_t size = fits_data_size(&layout);
        if (size < 0 || !skip_fits_bytes(run->in, size))
            return 0;
    }
}

void read_input_header(run_state *run)
{
    if (run->hdu > 0) {
        read_extension_header(run);
        return;
    }
    read_fits_header(run->in, &run->header);
    if (run->hdu_fixed)
        return;
    // The choice is made once: a reopen returns to the same HDU.
    run->hdu_fixed = 1;
    if (run->header.naxis == 0 && !find_image_extension(run) &&
        run->input_name != nullptr) {
        // Nothing found: the run goes on with the primary as if no search
        // had been made, so a named file is read again from its start.
        // Standard input cannot go back; a primary without axes has no
        // data there to miss.
        reopen_input(run);
    }
}

static double sample_extreme_for(int bitpix)
{
    switch (bitpix) {
    case 8:
        return 255;
    case 16:
        return 65535;
    case 32:
        return 4294967295.0;
    case -32:
        return 3.4028234663852886e+38;
    case -64:
        return 1.7976931348623157e+308;
    default:
        pm_error("unusual bits per pixel (%d), can't read", bitpix);
    }
}

void check_header(run_state *run)
{
    const fits_header *h = &run->header;
    if (!h->simple)
        pm_error("FITS file is not in simple format, can't read");
    run->sample_extreme = sample_extreme_for(h->bitpix);
    if (h->naxis != 2 && h->naxis != 3)
        pm_message("Warning: FITS file has %d axes", h->naxis);

    run->cols = h->naxis1;
    run->rows = h->naxis2;
    if (h->naxis == 2) {
        run->imagenum = 1;
        run->planes = 1;
    } else {
        run->planes = h->naxis3;
        if (run->planes == 1 && run->imagenum == 0)
            run->imagenum = 1;
    }

    if (run->imagenum > run->planes)
        pm_error("only %d plane%s in this file", run->planes,
                 run->planes > 1 ? "s" : "");
    if (run->planes != 3 && run->planes > 1 && run->imagenum == 0)
        pm_error("need to specify a plane using the -imagenum flag");
    // An empty image would be read as nothing and leave the range and the
    // raster unset.
    if (run->cols < 1 || run->rows < 1)
        pm_error("invalid image size %d x %d, can't read", run->cols, run->rows);
    if (run->planes < 1)
        pm_error("no image planes in this file");

    run->kind = run->planes == 3 && run->imagenum == 0 ? OUTPUT_COLOR
                                                       : OUTPUT_GRAY;
}
