// Checks, as it streams by, a 16-bit PGM image made from the huge pattern
// image (make_inputs FOLDER huge SIZE): every row against pattern_value,
// without storing the image.
//
//     fitsconv huge-u16-SIZE.fits | check_stream SIZE
//
// Prints "SIZE x SIZE rows checked" and exits 0, or names the first row
// that differs and exits 1.
#include "pattern.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: check_stream SIZE\n");
        return 2;
    }
    const int size = atoi(argv[1]);
    const std::string want_header =
        "P5\n" + std::to_string(size) + " " + std::to_string(size) + "\n65535\n";
    std::string header(want_header.size(), '\0');
    if (fread(&header[0], 1, header.size(), stdin) != header.size() || header != want_header) {
        fprintf(stderr, "check_stream: not the header of a %d x %d 16-bit PGM image\n", size,
                size);
        return 1;
    }
    std::vector<unsigned char> row((size_t)size * 2), want((size_t)size * 2);
    for (int r = 0; r < size; r++) {
        if (fread(row.data(), 1, row.size(), stdin) != row.size()) {
            fprintf(stderr, "check_stream: the image ends in row %d\n", r);
            return 1;
        }
        for (int c = 0; c < size; c++) {
            const unsigned v = pattern_value(r, c);
            want[2 * (size_t)c] = (unsigned char)(v >> 8);
            want[2 * (size_t)c + 1] = (unsigned char)v;
        }
        if (row != want) {
            fprintf(stderr, "check_stream: row %d differs from the pattern\n", r);
            return 1;
        }
    }
    if (getchar() != EOF) {
        fprintf(stderr, "check_stream: bytes after the image\n");
        return 1;
    }
    printf("%d x %d rows checked\n", size, size);
    return 0;
}
