// Judging the header: what can be converted, which plane, gray or colour.
#include "converter.h"

#include <cstring>

void init_run_state(run_state *run)
{
    memset(run, 0, sizeof *run);
    run->header.datamin = FITS_NO_DATAMIN;
    run->header.datamax = FITS_NO_DATAMAX;
    run->header.bscale = 1.0;
    run->kind = OUTPUT_GRAY;
}

void read_input_header(run_state *run)
{
    read_fits_header(run->in, &run->header);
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
