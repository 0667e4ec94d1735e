// The source stage: opening and reopening the input, choosing its HDU,
// and the one way every pass (the scan, -percent, the conversion) reads
// sample bytes.  The other stages ask it for the samples of a plane and a
// range of them, how it can be read and whether it can be read again; they
// never read its record's fields.
//
// A regular file is read at any offset (pread), so a pass reads only the
// planes and rows it needs, in any order.  Anything else (a pipe, standard
// input, decompressed data) is read in order: asking for bytes further on
// reads and drops those before them, and asking for bytes already passed is
// a fault of the caller.  Planes held (hold_plane: in memory, or past 64
// MiB in a temporary file, see held_bytes.h) are read from there instead.
//
// A tile-compressed image is decoded once: what the first pass decodes is
// also written to a temporary file (see decoded_planes), and the passes
// after it read that file as they would read an uncompressed one.
//
// The samples handed out are those of the image the run converts
// (image->cut): with -section, the section's, as if it were the whole
// image (only its rows are read, and of a tile-compressed image only the
// tiles it touches; input read in order is read through, and only the
// section's samples are kept or held); with -bin, the means of its
// blocks, as big-endian doubles, made a row of blocks at a time.
#ifndef CONVERTER_SOURCE_H
#define CONVERTER_SOURCE_H

#include "binning.h"
#include "converter.h"
#include "decoded_planes.h"
#include "held_bytes.h"
#include "fits_tiled.h"

#include <cstdint>
#include <cstdio>

struct fits_input {
    FILE *in;
    const char *name;        // nullptr: standard input
    int reopens;             // a named regular file, which can be opened again
    hdu_choice hdu;          // the HDU asked for, and once chosen, read
    int random_access;       // a regular file read at offsets
    int64_t data_at;         // random access: the file offset of the data
    uint64_t position;       // in order: data bytes consumed so far
    held_bytes hold;         // hold_plane: the planes held; or the
                             // tile-compressed HDU, from input read in order
    int replay;              // passes read the input again from what it
                             // holds (hold_input_for_passes)
    int64_t held_first;      // the first plane held, from 1
    int64_t held_count;
    // A tile-compressed image, decoded in rows of any order.
    int tiled;               // the HDU is one, and tile is open
    tiled_image tile;
    unsigned char *tiled_row;    // one row, for reads that start inside one
    decoded_planes decoded;      // kept through a reopen, closed with the input
    // -bin: the row of block sums, one input row, and the last row of
    // means made (of bin_plane, bin_row; bin_plane 0 when none).
    block_sums bin_sums;
    unsigned char *bin_input;
    unsigned char *bin_means;
    int64_t bin_plane;
    uint64_t bin_row;
};

// Opens the named input, or standard input when name is nullptr, through
// pm_openr (which ends the run when it cannot).  hdu is the HDU asked for
// (-hdu); nullptr asks for none, and the first image is taken.
void open_input(fits_input *input, const char *name, const hdu_choice *hdu = nullptr);

// Reads the header of the HDU input->hdu chooses (choose_hdu) into
// image->header, leaving the input at its first data byte; a
// tile-compressed image is opened, and its header values are the image's.
void read_input_header(fits_input *input, image_info *image);

// Closes the named input, opens it again and reads its header again, so
// that it once more stands at the first data byte of the same HDU.  A
// binned image keeps its binned header.
void reopen_input(fits_input *input, image_info *image);

// count samples of plane (from 1), from sample first (counted in file order
// within the plane): a pointer to their bytes, which are in scratch unless
// the plane is held in memory.  scratch holds count samples.  Input that
// ends first ends the run with "EOF / read error".
const unsigned char *read_samples(fits_input *input, const image_info *image,
                                  int64_t plane, uint64_t first, uint64_t count,
                                  unsigned char *scratch);

// Whether read_samples_in_parallel can give this input's samples: a
// regular file, held planes, or the decoded planes a tile-compressed image
// keeps; not binned rows, which are made in order.
int input_reads_in_parallel(const fits_input *input, const image_info *image);

// read_samples for the workers of run_parts (parts.h) only: it changes
// nothing in the input's record, and what it cannot give (binned rows,
// input read in order, a tile-compressed plane not kept), like any error
// it meets, throws pm_failure, for the calling thread to read on the one
// path instead.
const unsigned char *read_samples_in_parallel(const fits_input *input,
                                              const image_info *image, int64_t plane,
                                              uint64_t first, uint64_t count,
                                              unsigned char *scratch);

// Whether the input is known to hold fewer data bytes than the first planes
// planes take.  Only a regular file can be sized; other input never counts
// as short.
int input_is_short(const fits_input *input, const image_info *image,
                   int64_t planes);

// A pass in file order over the samples of the planes a conversion reads
// (the chosen plane, or the three of a colour image), a chunk at a time,
// whatever the rows: the scan, -percent and zscale take their samples so.
struct sample_walk {
    int64_t plane;      // the plane of the next chunk, from 1
    int64_t last_plane; // the pass reads planes 1 to this one
    uint64_t first;     // the next chunk's first sample in its plane
    uint64_t per_plane;
    uint64_t per_chunk;
    uint64_t rows_before; // the rows of the planes read before this one
};

// Begins a pass over planes 1 to last_plane in chunks of at most
// chunk_bytes.  A regular file too short for them ends the run now, as a
// read through it would.
void start_sample_walk(fits_input *input, const image_info *image,
                       int64_t last_plane, size_t chunk_bytes, sample_walk *walk);

// The next chunk of the planes read: 1 with its bytes (in scratch, which
// holds chunk_bytes, unless held in memory) and its count, 0 at the end of
// the pass.  Planes not read are passed over; input read in order is read
// through them, so that a pass always reads to the end of last_plane.
int next_samples(fits_input *input, const image_info *image, sample_walk *walk,
                 unsigned char *scratch, const unsigned char **bytes,
                 uint64_t *count);

// Ends a pass early: input read in order is read to the end of last_plane
// all the same.
void end_sample_walk(fits_input *input, const image_info *image,
                     const sample_walk *walk);

// The same pass on the run's threads (parts.h): the samples are cut into
// parts of whole rows, each read (a tile-compressed image decoded, by
// each worker through a reader of its own) and folded on a worker
// into a slot's result, and the results taken in file order on the
// calling thread, which also keeps what was decoded, in order, as a pass
// on one thread keeps it.
struct sample_pass {
    void *context;
    // Clears slot's result, then folds count samples at bytes into it, on
    // worker (from 0).  What it folds elsewhere (per worker) must be
    // dropped when the pass is given up.
    void (*fold)(void *context, int worker, int slot, const unsigned char *bytes,
                 uint64_t count);
    // Takes slot's result into the pass's, on the calling thread, in file
    // order.
    void (*take)(void *context, int slot);
};

// The slots and workers a threaded pass may use: the fold's results are
// kept per slot (0 to slots - 1) and per worker (0 to workers - 1).
void sample_pass_size(int *workers, int *slots);

// Makes the pass over planes 1 to last_plane on the threads and returns
// 1; or returns 0, for the caller to make the pass on one thread from its
// start (what was taken already is then to be dropped), when the pass is
// better made there (one thread, input read in order, binned rows, an
// image of a few parts) or a part failed on a worker.  A regular file too
// short for the planes ends the run, as start_sample_walk does.
int run_sample_pass(fits_input *input, const image_info *image, int64_t last_plane,
                    const sample_pass *pass);

// Reads plane (from 1) to its end and holds it (see held_bytes.h), after
// the planes already held, which must be the planes just before it.  For a
// later pass that needs them in another order than the file's, or that
// must not start before all is read.  What is held is the planes' own
// size, taken as the bytes arrive, so input shorter than its header says
// fails with "EOF / read error" before it costs more.
void hold_plane(fits_input *input, const image_info *image, int64_t plane);

// Reads plane (from 1) to its end and drops it: input read in order then
// stands at the next plane; a regular file is only checked to hold it.
void skip_plane(fits_input *input, const image_info *image, int64_t plane);

// For input that cannot be read again (standard input), before the
// passes that find the range: every plane is held (a tile-compressed
// image is held already), and from then on reopen_input
// returns to what is held instead of reading anew, so that each pass, and
// the conversion after them, reads the same bytes.  Input that ends first
// ends the run with "EOF / read error".
void hold_input_for_passes(fits_input *input, const image_info *image);

// How a conversion reads the planes it writes.
enum plane_reading {
    READ_AT_OFFSETS,  // a regular file, or a tile-compressed image: rows
                      // read where they stand, in any order
    READ_HELD,        // input read in order: the planes read into memory
                      // first
    READ_IN_ORDER,    // input read in order, streamed: rows read in file
                      // order as they are written
};

// The reading for this input: input read in order is streamed only when
// streamed is set (a scan has just read it through, so it is known to be
// whole, and the rows go out in file order), and held otherwise.
plane_reading conversion_reading(const fits_input *input, int streamed);

// For a tile-compressed image: decodes every tile of the planes converted
// and drops the samples (they are kept for the conversion when they can
// be), so that a damaged tile ends the run before anything is written.
// Other input has nothing to decode.
void decode_planes_ahead(fits_input *input, const image_info *image);

// Whether the input can be read again from its start (reopen_input): a
// named regular file can; standard input, a FIFO, a device or another
// process's output cannot, and is held for the passes instead.
int input_can_reopen(const fits_input *input);

// The input's name, for messages: "-" for standard input.
const char *input_name(const fits_input *input);

// For a run that reads the image once: a tile-compressed image's decoded
// planes are not kept.
void keep_no_decoded_planes(fits_input *input);

// Reads the rest of decompressed input, so that its check values have been
// checked (see pm_finish_input).
void finish_input(fits_input *input);

// Releases held planes and closes the input.
void close_input(fits_input *input);

#endif
