// Input bytes held for later reading: what input read in order (a pipe,
// standard input, decompressed data) must keep because a later pass reads
// it again or in another order.  They are held in memory up to a limit
// (64 MiB) and past it in a temporary file with no name (see
// temporary_file.h), read back by offset, so that input of any size is
// held in bounded memory.  Bytes known from the start to pass the limit
// (a plane larger than it) go to the file from the first byte.
//
// Where TMPDIR cannot take them (it is missing, read-only or full, or the
// file size limit of ulimit -f stops the file), they stay in memory, up to
// FITSCONV_MAX_HOLD bytes (1 GiB when unset); past that the run ends with
// "input too large to hold: TMPDIR cannot take it (REASON)".
#ifndef CONVERTER_HELD_BYTES_H
#define CONVERTER_HELD_BYTES_H

#include <cstdint>

// The limits of holding, read from the environment once per run.
struct hold_limits {
    uint64_t in_memory;  // held in memory up to this, then in the file
    uint64_t max_hold;   // the most held in memory when the file is refused
};

// The limits the environment sets: FITSCONV_MAX_HOLD, and
// FITSCONV_HOLD_IN_MEMORY, which lowers (or raises) the 64 MiB held in
// memory before the file is used, for the tests.  Each is a count of bytes,
// K, M or G after it counting 1024, 1024^2 or 1024^3 of them; any other
// value ends the run with an error naming the variable.
hold_limits hold_limits_from_environment();

// A count of bytes as the variable name gives it (K, M or G after it
// counting 1024, 1024^2 or 1024^3), or fallback when it is unset; any
// other text ends the run with an error naming the variable.
uint64_t bytes_from_environment(const char *name, uint64_t fallback);

struct held_bytes {
    hold_limits limits;
    uint64_t size;           // bytes held, in memory or in the file
    unsigned char *memory;   // in memory: the bytes, in capacity of room
    uint64_t capacity;
    int on_disk;             // the bytes are in the file fd instead
    int fd;
    uint64_t file_limit;     // on disk: the largest file allowed (ulimit -f)
    unsigned char *buffer;   // on disk: bytes on their way to the file
    int refused;             // errno of TMPDIR's refusal, 0 while none
};

// An empty hold with these limits.
void init_held_bytes(held_bytes *h, const hold_limits *limits);

// Room for the next bytes held: a pointer where up to *room bytes can be
// written (at least unit and at most want, a whole number of units, want
// being one), to be added with held_commit.  total is the most that may be
// held in all, which memory grows no further than; told is the number an
// "out of memory: cannot hold N bytes of image data" error gives (0: the
// size memory was growing to).  Moves the bytes to the file, or past the
// limits ends the run, when they would not fit in memory.
unsigned char *held_room(held_bytes *h, uint64_t want, uint64_t unit, uint64_t total,
                         uint64_t told, uint64_t *room);

// Adds the first n bytes of the room held_room gave.
void held_commit(held_bytes *h, uint64_t n);

// n bytes held, from byte at: where they lie in memory, or read from the
// file into scratch, which holds n bytes.
const unsigned char *held_at(const held_bytes *h, uint64_t at, uint64_t n, unsigned char *scratch);

// Releases what is held, leaving an empty hold with the same limits.
void release_held_bytes(held_bytes *h);

#endif
