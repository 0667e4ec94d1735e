// The decoded planes of a tile-compressed image, kept in a file of their
// own for the passes after the first.
#include "decoded_planes.h"

#include "file_at.h"
#include "temporary_file.h"

#include <cstring>

// The slot of plane among the decoded planes, or -1; with take, a free
// slot is given to a plane that has none.
static int decoded_slot(decoded_planes *d, int64_t plane, int take)
{
    for (int i = 0; i < 3; i++)
        if (d->plane[i] == plane)
            return i;
    for (int i = 0; take && i < 3; i++) {
        if (d->plane[i] == 0) {
            d->plane[i] = plane;
            d->kept[i] = 0;
            return i;
        }
    }
    return -1;
}

// The file could not be read back: everything is decoded again.
static void drop_decoded(decoded_planes *d)
{
    close(d->fd);
    d->made = 0;
    d->given_up = 1;
    memset(d->kept, 0, sizeof d->kept);
}

int read_kept_decoded(const decoded_planes *d, const decoded_layout *layout, int64_t plane,
                      uint64_t first, uint64_t count, unsigned char *bytes)
{
    if (!d->made)
        return -1;
    int slot = -1;
    for (int i = 0; i < 3; i++)
        if (d->plane[i] == plane)
            slot = i;
    if (slot < 0 || count > d->kept[slot] || first > d->kept[slot] - count)
        return -1;
    // Kept bytes lie within the file, whose size was checked as it grew.
    const uint64_t size = layout->sample_bytes;
    const uint64_t at = (uint64_t)slot * layout->plane_bytes + first * size;
    return read_file_at(d->fd, at, bytes, count * size) ? 1 : 0;
}

int read_decoded(decoded_planes *d, const decoded_layout *layout, int64_t plane,
                 uint64_t first, uint64_t count, unsigned char *bytes)
{
    const int got = read_kept_decoded(d, layout, plane, first, count, bytes);
    if (got == 0)
        drop_decoded(d);
    return got == 1;
}

void keep_decoded(decoded_planes *d, const decoded_layout *layout, int64_t plane,
                  uint64_t first, uint64_t count, const unsigned char *bytes)
{
    if (d->given_up)
        return;
    const int slot = decoded_slot(d, plane, 1);
    if (slot < 0 || first > d->kept[slot] || count <= d->kept[slot] - first)
        return;
    if (!d->made) {
        d->fd = make_temporary_file();
        if (d->fd < 0) {
            d->given_up = 1;
            return;
        }
        d->made = 1;
        d->max_size = file_size_limit();
    }
    const uint64_t size = layout->sample_bytes;
    const uint64_t skip = d->kept[slot] - first;
    uint64_t at, end;
    // A write past the size limit would end the run with SIGXFSZ: it is
    // not made.
    if (__builtin_mul_overflow((uint64_t)slot, layout->plane_bytes, &at) ||
        __builtin_add_overflow(at, d->kept[slot] * size, &at) ||
        __builtin_add_overflow(at, (count - skip) * size, &end) ||
        end > d->max_size || end > (uint64_t)INT64_MAX) {
        d->given_up = 1;
        return;
    }
    if (!write_file_at(d->fd, at, bytes + skip * size, (count - skip) * size)) {
        d->given_up = 1;
        return;
    }
    d->kept[slot] = first + count;
}

void keep_no_more_decoded(decoded_planes *d)
{
    d->given_up = 1;
}

void close_decoded(decoded_planes *d)
{
    if (d->made)
        close(d->fd);
    memset(d, 0, sizeof *d);
}
