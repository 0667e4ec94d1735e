// Read streams layered over another read stream, for pm_openr.  Not part of
// the library's interface.
#ifndef OSTREL_INPUT_STREAMS_H
#define OSTREL_INPUT_STREAMS_H

#include <cstddef>
#include <cstdio>

// The first two bytes of every gzip member.
const int GZIP_MAGIC_1 = 0x1F;
const int GZIP_MAGIC_2 = 0x8B;

// A stream of the decompressed bytes of the gzip data in source, whose first
// held_count bytes (at most two) have already been read from source and are
// given in held.  Members follow one another as gzip -d reads them; bytes
// after the last member that do not begin another are ignored.  A stream
// that ends inside a member simply ends, like a short file; data that cannot
// be decompressed ends the run with "error reading compressed input:
// <reason>".  Memory is fixed, whatever the size of the input.  Closing the
// stream closes source.
FILE *gzip_input_stream(FILE *source, const unsigned char *held,
                        size_t held_count);

// A stream that gives the held bytes (at most two) and then the rest of
// source unchanged.  Closing it closes source.
FILE *replay_input_stream(FILE *source, const unsigned char *held,
                          size_t held_count);

// 1 when stream was made by gzip_input_stream and is still open.
int is_gzip_input(FILE *stream);

#endif
