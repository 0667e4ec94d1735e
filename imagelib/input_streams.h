// Read streams layered over another read stream, for pm_openr.  Not part of
// the library's interface.
#ifndef OSTREL_INPUT_STREAMS_H
#define OSTREL_INPUT_STREAMS_H

#include <cstddef>
#include <cstdio>

// The first two bytes of every gzip member.
const int GZIP_MAGIC_1 = 0x1F;
const int GZIP_MAGIC_2 = 0x8B;

// The first four bytes of every bzip2 stream: "BZh", then the block size
// in hundreds of kilobytes, '1' to '9'.
const size_t BZIP2_SIGNATURE_SIZE = 4;
// 1 when bytes (BZIP2_SIGNATURE_SIZE of them) are the bzip2 signature.
int is_bzip2_signature(const unsigned char *bytes);

// The most bytes pm_openr reads to tell what an input holds (the xz
// signature's six), and so the most a stream below is given as held.
const size_t SIGNATURE_SIZE_MAX = 6;

// A stream of the decompressed bytes of the gzip data in source, whose first
// held_count bytes (at most SIGNATURE_SIZE_MAX) have already been read from
// source and are given in held.  Members follow one another as gzip -d reads
// them; bytes after the last member that do not begin another are ignored.
// A stream that ends inside a member (its 8-byte trailer of CRC and size
// missing, or a part of it) ends, like a short file, and is marked cut (see
// decompressed_input_was_cut); data that cannot be decompressed ends the
// run with "error reading compressed input: <reason>".  Memory is fixed,
// whatever the size of the input.
// Closing the stream closes source.
FILE *gzip_input_stream(FILE *source, const unsigned char *held,
                        size_t held_count);

// The same for bzip2 data: streams follow one another as bzip2 -d reads
// them, and bytes after the last stream that do not begin another are
// ignored.  A stream without its end-of-stream marker is cut.
FILE *bzip2_input_stream(FILE *source, const unsigned char *held,
                         size_t held_count);

// A stream that gives the held bytes (at most SIGNATURE_SIZE_MAX) and then
// the rest of source unchanged.  Closing it closes source.
FILE *replay_input_stream(FILE *source, const unsigned char *held,
                          size_t held_count);

// 1 when stream was made by gzip_input_stream or bzip2_input_stream and is
// still open.
int is_decompressing_input(FILE *stream);

// 1 when stream was made by gzip_input_stream or bzip2_input_stream, is
// still open, and has ended inside a gzip member or bzip2 stream.
int decompressed_input_was_cut(FILE *stream);

#endif
