// Judging the header: what can be converted, which plane, gray or colour.
#include "converter.h"

#include <cstring>

// Zeroing first clears every field, bzero included, and the lines after it set only the defaults
// that are not zero. With bscale at 1 and bzero at 0, stored values pass unscaled unless changed
// later.
void init_image_info(image_info *image)
{
    memset(image, 0, sizeof *image);
    image->header.datamin = FITS_NO_DATAMIN;
    image->header.datamax = FITS_NO_DATAMAX;
    image->header.bscale = 1.0;
    image->kind = OUTPUT_GRAY;
}

// Settles type, size, plane and kind in that order, since each later test relies on fields set
// before it.
void check_header(image_info *image, const run_options *opt)
{
    const fits_header *h = &image->header;
    if (!h->simple)
        pm_error("FITS file is not in simple format, can't read");
    image->type = find_sample_type(h->bitpix);
    if (image->type == nullptr)
        pm_error("unusual bits per pixel (%d), can't read", h->bitpix);
    if (h->naxis != 2 && h->naxis != 3)
        pm_message("Warning: FITS file has %d axes", h->naxis);

    image->cols = h->naxis1;
    image->rows = h->naxis2;
    image->imagenum = opt->imagenum;
    // With two axes any requested plane number is replaced by 1, so it is not checked against the
    // file.
    if (h->naxis == 2) {
        image->imagenum = 1;
        image->planes = 1;
    } else {
        image->planes = h->naxis3;
        if (image->planes == 1 && image->imagenum == 0)
            image->imagenum = 1;
    }

    // An imagenum of 0 means no plane was chosen and passes here, so a count of 0 planes can still
    // reach its own error below.
    if (image->imagenum > image->planes)
        pm_error("only %d plane%s in this file", image->planes,
                 image->planes > 1 ? "s" : "");
    if (image->planes != 3 && image->planes > 1 && image->imagenum == 0)
        pm_error("need to specify a plane using the -imagenum flag");
    // An empty image would be read as nothing and leave the range and the
    // raster unset.
    if (image->cols < 1 || image->rows < 1)
        pm_error("invalid image size %d x %d, can't read", image->cols,
                 image->rows);
    if (image->planes < 1)
        pm_error("no image planes in this file");

    // Three planes with imagenum 0 give colour; the same cube with imagenum 2 gives gray from that
    // plane.
    image->kind = image->planes == 3 && image->imagenum == 0 ? OUTPUT_COLOR
                                                             : OUTPUT_GRAY;
    // Each image of a composite gives one channel: a cube's plane too.
    if (opt->input_count == COMPOSITE_INPUTS && image->kind == OUTPUT_COLOR)
        pm_error("need to specify a plane using the -imagenum flag");
    if (opt->lupton.given && opt->input_count != COMPOSITE_INPUTS &&
        image->kind != OUTPUT_COLOR)
        pm_error("-stretch lupton needs three planes or three images");
    cut_image(image, opt);
}
