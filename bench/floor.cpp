// The yardstick a conversion is measured against: only the work no
// converter of this design can avoid for one input.
//
//     floor INPUT COLS ROWS BYTES > out
//
// Given the size of the converted image (COLS x ROWS pixels, BYTES bytes in
// all, header included), it reads INPUT twice in large blocks (the scan and
// the conversion) and writes BYTES bytes to standard output as the second
// pass goes, in the same proportion to what it has read: the conversion
// streams, so nothing is kept between the two.  No decoding, no mapping,
// no formatting.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static const size_t READ_BLOCK = (size_t)1 << 20;

[[noreturn]] static void fail(const char *what, const char *name)
{
    fprintf(stderr, "floor: %s %s: %s\n", what, name, strerror(errno));
    exit(1);
}

// Writes n bytes of block to standard output.
static void write_out(const unsigned char *block, size_t n)
{
    while (n > 0) {
        ssize_t w = write(1, block, n);
        if (w <= 0)
            fail("can't write", "standard output");
        block += w;
        n -= (size_t)w;
    }
}

// Reads the whole file in large blocks; returns a checksum of it so that no
// read can be left out.  With out_bytes, the output is written as the file
// is read, out_bytes in all by the end.
static uint64_t read_pass(int fd, const char *name, unsigned char *block,
                          off_t file_bytes, size_t out_bytes, unsigned char *out)
{
    if (lseek(fd, 0, SEEK_SET) != 0)
        fail("can't rewind", name);
    uint64_t sum = 0;
    off_t done = 0;
    size_t written = 0;
    for (;;) {
        ssize_t n = read(fd, block, READ_BLOCK);
        if (n < 0)
            fail("can't read", name);
        if (n == 0)
            break;
        sum += block[0] + block[n - 1];
        done += n;
        if (out != nullptr) {
            // As far into the output as the file has been read.
            size_t due = (size_t)((double)out_bytes * (double)done / (double)file_bytes);
            while (written < due) {
                size_t k = due - written < READ_BLOCK ? due - written : READ_BLOCK;
                memset(out, (int)(sum & 0xFF), k);
                write_out(out, k);
                written += k;
            }
        }
    }
    for (; out != nullptr && written < out_bytes;) {
        size_t k = out_bytes - written < READ_BLOCK ? out_bytes - written : READ_BLOCK;
        write_out(out, k);
        written += k;
    }
    return sum;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: floor INPUT COLS ROWS BYTES > out\n");
        return 1;
    }
    const int cols = atoi(argv[2]);
    const int rows = atoi(argv[3]);
    const size_t out_bytes = strtoull(argv[4], nullptr, 10);
    if (cols <= 0 || rows <= 0) {
        fprintf(stderr, "floor: COLS and ROWS must be positive\n");
        return 1;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0)
        fail("can't open", argv[1]);
    const off_t file_bytes = lseek(fd, 0, SEEK_END);
    unsigned char *buffer = (unsigned char *)malloc(READ_BLOCK);
    unsigned char *out = (unsigned char *)malloc(READ_BLOCK);
    if (buffer == nullptr || out == nullptr)
        fail("can't allocate for", argv[1]);
    read_pass(fd, argv[1], buffer, file_bytes, 0, nullptr);
    read_pass(fd, argv[1], buffer, file_bytes, out_bytes, out);
    close(fd);
    free(out);
    free(buffer);
    return 0;
}
