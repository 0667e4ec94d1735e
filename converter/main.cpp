// fitsconv: a FITS image to a PGM or PPM image on standard output.
#include "converter.h"

int main(int argc, char **argv)
{
    pm_set_program_info(FITSCONV_VERSION, FITSCONV_USAGE, FITSCONV_OPTION_HELP);
    pnm_init(&argc, argv);

    run_state run;
    init_run_state(&run);
    parse_command_line(&run, argc, argv);
    read_input_header(&run);
    check_header(&run);
    settle_range(&run);
    convert_raster(&run);
}
