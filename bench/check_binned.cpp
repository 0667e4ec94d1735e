// Checks the output of -bin N on the huge pattern image (make_inputs FOLDER
// huge SIZE), as it streams by, against the generator's formula: each
// output sample is the mean of pattern_value over its N x N block, mapped
// through the header's range 0..65535 onto maxval 65535, which leaves it
// truncated to a whole number.  The sums are exact (whole numbers far below
// 2^53), so the order of the sum cannot matter here.
//
//     fitsconv -bin N huge-u16-SIZE.fits | check_binned SIZE N
//
// Prints "C x R blocks checked" and exits 0, or names the first row that
// differs and exits 1.
#include "pattern.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: check_binned SIZE N\n");
        return 2;
    }
    const int size = atoi(argv[1]), n = atoi(argv[2]);
    const int blocks = size / n;
    const std::string want_header =
        "P5\n" + std::to_string(blocks) + " " + std::to_string(blocks) + "\n65535\n";
    std::string header(want_header.size(), '\0');
    if (fread(&header[0], 1, header.size(), stdin) != header.size() || header != want_header) {
        fprintf(stderr, "check_binned: not the header of a %d x %d 16-bit PGM image\n", blocks,
                blocks);
        return 1;
    }
    std::vector<unsigned char> row((size_t)blocks * 2), want((size_t)blocks * 2);
    std::vector<uint64_t> sums((size_t)blocks);
    for (int br = 0; br < blocks; br++) {
        if (fread(row.data(), 1, row.size(), stdin) != row.size()) {
            fprintf(stderr, "check_binned: the image ends in row %d\n", br);
            return 1;
        }
        std::fill(sums.begin(), sums.end(), 0);
        for (int r = br * n; r < br * n + n; r++)
            for (int c = 0; c < blocks * n; c++)
                sums[(size_t)(c / n)] += pattern_value(r, c);
        for (int b = 0; b < blocks; b++) {
            const double mean = (double)sums[(size_t)b] / ((double)n * n);
            const unsigned v = (unsigned)std::trunc(mean);
            want[2 * (size_t)b] = (unsigned char)(v >> 8);
            want[2 * (size_t)b + 1] = (unsigned char)v;
        }
        if (row != want) {
            fprintf(stderr, "check_binned: row %d differs from the pattern's block means\n", br);
            return 1;
        }
    }
    if (getchar() != EOF) {
        fprintf(stderr, "check_binned: bytes after the image\n");
        return 1;
    }
    printf("%d x %d blocks checked\n", blocks, blocks);
    return 0;
}
