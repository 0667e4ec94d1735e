// The yardstick a conversion is measured against: only the work no
// converter of this design can avoid for one input.
//
//     floor INPUT COLS ROWS BYTES > out
//
// Given the size of the converted image (COLS x ROWS pixels, BYTES bytes in
// all, header included), it allocates the 12-byte-per-pixel array the same
// way the image library does (one block, huge-page advised), reads INPUT
// twice in large blocks (the scan and the conversion), writes every pixel
// once during the second pass, and writes BYTES bytes to standard output.
// No decoding, no mapping, no formatting.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

static const size_t READ_BLOCK = (size_t)1 << 20;
static const size_t HUGE_PAGE_SIZE = (size_t)2 << 20;

struct pixel {
    uint32_t r, g, b;
};

[[noreturn]] static void fail(const char *what, const char *name)
{
    fprintf(stderr, "floor: %s %s: %s\n", what, name, strerror(errno));
    exit(1);
}

// Reads the whole file in large blocks; returns a checksum of it so that no
// read can be left out.
static uint64_t read_pass(int fd, const char *name, unsigned char *block,
                          pixel *pixels, size_t pixel_count)
{
    if (lseek(fd, 0, SEEK_SET) != 0)
        fail("can't rewind", name);
    uint64_t sum = 0;
    size_t stored = 0;
    for (;;) {
        ssize_t n = read(fd, block, READ_BLOCK);
        if (n < 0)
            fail("can't read", name);
        if (n == 0)
            break;
        sum += block[0] + block[n - 1];
        if (pixels != nullptr) {
            size_t k = (size_t)n;
            if (k > pixel_count - stored)
                k = pixel_count - stored;
            for (size_t i = 0; i < k; i++) {
                pixel *p = &pixels[stored + i];
                p->r = 0;
                p->g = 0;
                p->b = block[i];
            }
            stored += k;
        }
    }
    // Whatever the file held, every pixel is written once.
    for (; pixels != nullptr && stored < pixel_count; stored++)
        pixels[stored] = pixel{0, 0, 0};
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

    const size_t pixel_count = (size_t)cols * (size_t)rows;
    const size_t header = (size_t)rows * sizeof(void *);
    const size_t elements_at = (header + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
    const size_t total = elements_at + pixel_count * sizeof(pixel);
    char *block = (char *)mmap(nullptr, total, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        fail("can't allocate for", argv[1]);
    madvise(block + elements_at, pixel_count * sizeof(pixel), MADV_HUGEPAGE);
    pixel **row_pointers = (pixel **)block;
    pixel *pixels = (pixel *)(block + elements_at);
    for (int r = 0; r < rows; r++)
        row_pointers[r] = pixels + (size_t)r * cols;

    int fd = open(argv[1], O_RDONLY);
    if (fd < 0)
        fail("can't open", argv[1]);
    unsigned char *buffer = (unsigned char *)malloc(READ_BLOCK);
    uint64_t sum = read_pass(fd, argv[1], buffer, nullptr, 0);
    sum += read_pass(fd, argv[1], buffer, row_pointers[0], pixel_count);
    close(fd);

    // The output's bytes, from a block that depends on what was read.
    memset(buffer, (int)(sum & 0xFF), READ_BLOCK);
    size_t left = out_bytes;
    while (left > 0) {
        size_t n = left < READ_BLOCK ? left : READ_BLOCK;
        ssize_t w = write(1, buffer, n);
        if (w <= 0)
            fail("can't write", "standard output");
        left -= (size_t)w;
    }
    free(buffer);
    munmap(block, total);
    return 0;
}
