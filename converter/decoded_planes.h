// The samples of a tile-compressed image as decoded, kept for the passes
// after the first, which read them back as they would read an uncompressed
// file, by offset.
#ifndef CONVERTER_DECODED_PLANES_H
#define CONVERTER_DECODED_PLANES_H

#include <cstdint>

// The planes go to a temporary file in TMPDIR (/tmp when it is unset or
// empty) that has no name from the start, or loses it at once where the
// file system cannot make such a file, so it is gone when the run ends,
// however it ends.  Each slot holds one plane read (at most
// three are: a colour image's), in the bytes an uncompressed file holds,
// at slot x the plane's size; a plane is kept from its start, as far as
// it has been read in order.  When the file cannot be made, or a write to
// it fails (a full disk, the size limit of ulimit -f), what is kept is
// still read from it and the rest is decoded again, with the same result.
struct decoded_planes {
    int made;           // fd is open
    int fd;
    int given_up;       // nothing more is written: decoded again instead
    uint64_t max_size;  // the largest file a process may write
    int64_t plane[3];   // the plane in each slot, from 1; 0 when free
    uint64_t kept[3];   // its samples kept, from its start
};

// Where a plane's samples lie in the file: each slot is one plane's bytes.
struct decoded_layout {
    uint64_t sample_bytes;
    uint64_t plane_bytes;
};

// count samples of plane (from 1) from sample first, from the kept planes
// into bytes: whether they were kept there (and could be read).  A file
// that cannot be read back is given up: everything is decoded again.
int read_decoded(decoded_planes *d, const decoded_layout *layout, int64_t plane,
                 uint64_t first, uint64_t count, unsigned char *bytes);

// The same read, changing nothing, for several threads at once: 1 when
// read, -1 when they were not kept, 0 when the file could not be read.
int read_kept_decoded(const decoded_planes *d, const decoded_layout *layout, int64_t plane,
                      uint64_t first, uint64_t count, unsigned char *bytes);

// Keeps count samples of plane from sample first, just decoded into bytes,
// where they carry on what is kept of the plane.  The first write makes the
// file; when it cannot be made, or a write fails, nothing more is kept.
void keep_decoded(decoded_planes *d, const decoded_layout *layout, int64_t plane,
                  uint64_t first, uint64_t count, const unsigned char *bytes);

// Nothing more is kept (a run that reads the image once).
void keep_no_more_decoded(decoded_planes *d);

// Closes the file, if made, and clears the record.
void close_decoded(decoded_planes *d);

#endif
