// fitsconv: a FITS image to a PGM or PPM image on standard output.
#include "converter.h"

int main(int argc, char **argv)
{
    return fitsconv_main(argc, argv);
}
