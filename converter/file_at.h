// Reading and writing a file at an offset, whatever the kernel hands back
// at a time.  For the regular input file and the file of decoded planes.
#ifndef CONVERTER_FILE_AT_H
#define CONVERTER_FILE_AT_H

#include <cerrno>
#include <cstdint>
#include <unistd.h>

// Reads (pread) or writes (pwrite) exactly n bytes at offset of the file,
// through short counts and interruptions: 0 when the file ends or fails
// first.  bytes is only read from when writing.
inline int transfer_at(int fd, uint64_t offset, unsigned char *bytes, uint64_t n,
                       int writing)
{
    while (n > 0) {
        const size_t want = n < ((uint64_t)1 << 30) ? (size_t)n : (size_t)1 << 30;
        const ssize_t done = writing ? pwrite(fd, bytes, want, (off_t)offset)
                                     : pread(fd, bytes, want, (off_t)offset);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return 0;
        bytes += done;
        n -= (uint64_t)done;
        offset += (uint64_t)done;
    }
    return 1;
}

inline int read_file_at(int fd, uint64_t offset, unsigned char *bytes, uint64_t n)
{
    return transfer_at(fd, offset, bytes, n, 0);
}

// Only read from: the one transfer serves reads and writes.
inline int write_file_at(int fd, uint64_t offset, const unsigned char *bytes, uint64_t n)
{
    return transfer_at(fd, offset, const_cast<unsigned char *>(bytes), n, 1);
}

#endif
