// -bin N: the image reduced by N x N blocks.  Each block's value is the
// mean of the finite physical values (stored * BSCALE + BZERO) of its
// samples, NaN, infinities and the samples BLANK marks undefined left
// out, and NaN for a block with none.  The sum is taken in double
// precision in file order (row by row, left to right, one addition at a
// time) and divided once by the count, so that an independent reference
// can reproduce every bit.  Columns and rows that do not fill a block are
// dropped by the caller, which hands in only the block-filling part of
// each row.
//
// The binned image is a floating-point image of physical values: the rest
// of the run sees BITPIX -64 samples (big-endian doubles) with BSCALE 1,
// BZERO 0 and no BLANK, and the header's DATAMIN and DATAMAX as its range.
#ifndef CONVERTER_BINNING_H
#define CONVERTER_BINNING_H

#include "fits_header.h"
#include "fits_sample.h"

#include <cstdint>

// One row of block sums: the only memory binning keeps besides one input
// row and one output row.
struct block_sums {
    int blocks;       // blocks across
    int side;         // N: samples across (and rows down) one block
    double *sum;      // per block: the sum of its finite values so far
    int64_t *count;   // per block: how many there were
};

// What turns a stored sample into the physical value binning adds.
struct bin_scaling {
    const sample_type *type; // the stored samples' type
    double bscale;
    double bzero;
    sample_blank blank;
};

// Takes memory for blocks sums of side N (both at least 1) and clears
// them; ends the run when the memory cannot be had.
void init_block_sums(block_sums *b, int blocks, int side);

// Every sum and count back to 0, for the next row of blocks.
void clear_block_sums(block_sums *b);

// Adds one input row, blocks * side stored samples (big-endian, as the file
// holds them), to the sums, each block taking the next side samples.
void add_row_to_blocks(block_sums *b, const bin_scaling *scaling,
                       const unsigned char *row);

// The means, sum / count, as blocks big-endian doubles (8 bytes each) into
// out; NaN where a block counted no value.
void block_means(const block_sums *b, unsigned char *out);

void free_block_sums(block_sums *b);

#endif
