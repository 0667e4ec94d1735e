// -section and -bin judged against the image: the part of each plane the
// run reads, and the size, type and scaling of the image they make.
#include "converter.h"

void cut_image(image_info *image, const run_options *opt)
{
    image_cut *c = &image->cut;
    c->file_cols = image->cols;
    c->file_rows = image->rows;
    c->file_type = image->type;
    c->x0 = 0;
    c->y0 = 0;
    c->cols = image->cols;
    c->rows = image->rows;
    c->bin = 0;
    c->bscale = image->header.bscale;
    c->bzero = image->header.bzero;
    c->blank = fits_blank(&image->header);

    if (opt->section_given) {
        // "*" takes the whole axis; the numbers are the file's own, from 1,
        // whatever -flip does to the output.
        const int x1 = opt->section_all_x ? 1 : opt->section_x1;
        const int x2 = opt->section_all_x ? image->cols : opt->section_x2;
        const int y1 = opt->section_all_y ? 1 : opt->section_y1;
        const int y2 = opt->section_all_y ? image->rows : opt->section_y2;
        if (x1 < 1 || x2 < x1 || x2 > image->cols || y1 < 1 || y2 < y1 || y2 > image->rows)
            pm_error("section %d:%d,%d:%d is outside the %d x %d image", x1, x2, y1, y2,
                     image->cols, image->rows);
        c->x0 = x1 - 1;
        c->y0 = y1 - 1;
        c->cols = x2 - x1 + 1;
        c->rows = y2 - y1 + 1;
    }
    image->cols = c->cols;
    image->rows = c->rows;

    if (opt->bin == 0)
        return;
    if (opt->bin > c->cols || opt->bin > c->rows)
        pm_error("-bin %d is larger than the %d x %d image", opt->bin, c->cols, c->rows);
    c->bin = opt->bin;
    // Trailing columns and rows that do not fill a block are dropped.
    image->cols = c->cols / opt->bin;
    image->rows = c->rows / opt->bin;
    // The blocks' means are physical values: the rest of the run sees a
    // double image with no scaling and no blank value, whose range is still
    // the header's DATAMIN and DATAMAX when it gives them.
    image->type = find_sample_type(-64);
    bin_header(&image->header);
}

void bin_header(fits_header *h)
{
    h->bitpix = -64;
    h->bscale = 1.0;
    h->bzero = 0.0;
    h->blank_given = 0;
    h->blank = 0;
}
