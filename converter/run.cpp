// The run: its steps in order, and how it ends.
#include "converter.h"

#include "source.h"
#include "range.h"
#include "raster.h"

int fitsconv_main(int argc, char **argv)
{
    pm_set_program_info(FITSCONV_VERSION, FITSCONV_USAGE, FITSCONV_OPTION_HELP);
    pnm_init(&argc, argv);

    run_options opt;
    fits_input input;
    init_run_options(&opt);
    parse_command_line(&opt, &input, argc, argv);
    image_info image;
    init_image_info(&image);
    read_input_header(&input, &image);
    check_header(&image, &opt);
    scaling s;
    settle_range(&opt, &input, &image, &s);
    // Decompressed input is checked to its end before a run can succeed,
    // whatever it read of it: the passes check it before anything is
    // written, and -printmax with the header's range reads no data at all.
    if (opt.printmax) {
        finish_input(&input);
        printf("%f %f\n", s.datamin, s.datamax);
    } else {
        convert_image(&opt, &input, &image, &s);
        finish_input(&input);
    }
    close_input(&input);
    // Closing standard output flushes it and checks that all was written.
    pm_close(stdout);
    return 0;
}
