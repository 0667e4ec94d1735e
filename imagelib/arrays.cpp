// Two-dimensional arrays as row pointers into one contiguous block.
//
// The block is one anonymous mapping: a small bookkeeping header, the row
// pointers, then the elements, which start on a 2 MiB boundary and are
// advised for transparent huge pages (far fewer page faults on first touch
// of a large image).  The kernel refuses a mapping larger than the machine
// can hold, so an impossible image ends in a clean error, not a crash.
#include "imagelib.h"

#include <cstdint>
#include <sys/mman.h>

static const size_t HUGE_PAGE_SIZE = (size_t)2 << 20;

struct array_block {
    size_t mapped_bytes;
    void *mapping;
};

static size_t round_up(size_t n, size_t unit)
{
    return (n + unit - 1) / unit * unit;
}

// The bytes of the elements; ends the run when there can be no such array.
static size_t element_bytes_of(int cols, int rows, int elem_size)
{
    if (cols < 0 || rows < 0 || elem_size <= 0)
        pm_error("out of memory allocating a %d x %d array", cols, rows);

    // Every product is checked before it is used.
    size_t row_bytes = 0, element_bytes = 0;
    if (__builtin_mul_overflow((size_t)cols, (size_t)elem_size, &row_bytes) ||
        __builtin_mul_overflow(row_bytes, (size_t)rows, &element_bytes) ||
        element_bytes > SIZE_MAX / 2)
        pm_error("out of memory: a %d x %d array of %d-byte elements "
                 "is too large", cols, rows, elem_size);
    return element_bytes;
}

void pm_check_array_size(int cols, int rows, int elem_size)
{
    element_bytes_of(cols, rows, elem_size);
}

void **pm_allocarray(int cols, int rows, int elem_size)
{
    size_t element_bytes = element_bytes_of(cols, rows, elem_size);
    size_t row_bytes = (size_t)cols * (size_t)elem_size; // checked above

    size_t header_bytes = sizeof(array_block) + (size_t)rows * sizeof(void *);
    size_t elements_at = round_up(header_bytes, 64);
    if (element_bytes >= HUGE_PAGE_SIZE)
        elements_at = round_up(header_bytes, HUGE_PAGE_SIZE);
    size_t total = elements_at + element_bytes;
    if (total < element_bytes || total == 0)
        pm_error("out of memory: a %d x %d array is too large", cols, rows);

    void *mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        pm_error("out of memory: cannot allocate %zu bytes for a %d x %d "
                 "array", total, cols, rows);
#ifdef MADV_HUGEPAGE
    if (element_bytes >= HUGE_PAGE_SIZE)
        madvise((char *)mapping + elements_at, element_bytes, MADV_HUGEPAGE);
#endif

    array_block *block = (array_block *)mapping;
    block->mapped_bytes = total;
    block->mapping = mapping;
    void **row_pointers = (void **)(block + 1);
    char *elements = (char *)mapping + elements_at;
    for (int r = 0; r < rows; r++)
        row_pointers[r] = elements + (size_t)r * row_bytes;
    return row_pointers;
}

void pm_freearray(void **array, int rows)
{
    (void)rows;
    if (array == nullptr)
        return;
    array_block *block = (array_block *)array - 1;
    munmap(block->mapping, block->mapped_bytes);
}
