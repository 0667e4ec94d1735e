// The run: its steps in order, and how it ends.
#include "converter.h"

#include "source.h"
#include "range.h"
#include "raster.h"

// Three images as the channels of one colour image: each read and judged
// in turn, then of one size, then each range found in turn, so that the
// messages of each input come together and in the order of the inputs.
static void run_composite(const run_options *opt, fits_input inputs[])
{
    image_info image[COMPOSITE_INPUTS];
    scaling s[COMPOSITE_INPUTS];
    for (int c = 0; c < COMPOSITE_INPUTS; c++) {
        init_image_info(&image[c]);
        read_input_header(&inputs[c], &image[c]);
        check_header(&image[c], opt);
    }
    for (int c = 1; c < COMPOSITE_INPUTS; c++)
        if (image[c].cols != image[0].cols || image[c].rows != image[0].rows)
            pm_error("images differ in size: %d x %d and %d x %d", image[0].cols,
                     image[0].rows, image[c].cols, image[c].rows);
    for (int c = 0; c < COMPOSITE_INPUTS; c++)
        settle_range(opt, &inputs[c], &image[c], &s[c]);
    if (opt->printmax) {
        for (int c = 0; c < COMPOSITE_INPUTS; c++)
            finish_input(&inputs[c]);
        for (int c = 0; c < COMPOSITE_INPUTS; c++)
            printf("%f %f\n", s[c].datamin, s[c].datamax);
    } else {
        convert_composite(opt, inputs, image, s);
        for (int c = 0; c < COMPOSITE_INPUTS; c++)
            finish_input(&inputs[c]);
    }
    for (int c = 0; c < COMPOSITE_INPUTS; c++)
        close_input(&inputs[c]);
}

int fitsconv_main(int argc, char **argv)
{
    pm_set_program_info(FITSCONV_VERSION, FITSCONV_USAGE, FITSCONV_OPTION_HELP);
    pnm_init(&argc, argv);

    run_options opt;
    fits_input inputs[COMPOSITE_INPUTS];
    init_run_options(&opt);
    parse_command_line(&opt, inputs, argc, argv);
    if (opt.input_count == COMPOSITE_INPUTS) {
        run_composite(&opt, inputs);
        pm_close(stdout);
        return 0;
    }
    fits_input *input = &inputs[0];
    image_info image;
    init_image_info(&image);
    read_input_header(input, &image);
    check_header(&image, &opt);
    scaling s;
    settle_range(&opt, input, &image, &s);
    // Decompressed input is checked to its end before a run can succeed,
    // whatever it read of it: the passes check it before anything is
    // written, and -printmax with the header's range reads no data at all.
    if (opt.printmax) {
        finish_input(input);
        printf("%f %f\n", s.datamin, s.datamax);
    } else {
        convert_image(&opt, input, &image, &s);
        finish_input(input);
    }
    close_input(input);
    // Closing standard output flushes it and checks that all was written.
    pm_close(stdout);
    return 0;
}
