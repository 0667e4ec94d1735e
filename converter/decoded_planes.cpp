// The decoded planes of a tile-compressed image, kept in a file of their
// own for the passes after the first.
#include "decoded_planes.h"

#include "file_at.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// A temporary file in TMPDIR (or /tmp) for the decoded planes, made with
// no name, or with a fresh one removed at once where the file system
// cannot make a file without one; -1 when neither can be made.
static int make_decoded_file()
{
    const char *dir = getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0')
        dir = "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0)
        return fd;
    char path[PATH_MAX];
    const int n = snprintf(path, sizeof path, "%s/fitsconv-XXXXXX", dir);
    if (n < 0 || (size_t)n >= sizeof path)
        return -1;
    fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (unlink(path) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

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

int read_decoded(decoded_planes *d, const decoded_layout *layout, int64_t plane,
                 uint64_t first, uint64_t count, unsigned char *bytes)
{
    if (!d->made)
        return 0;
    const int slot = decoded_slot(d, plane, 0);
    if (slot < 0 || count > d->kept[slot] || first > d->kept[slot] - count)
        return 0;
    // Kept bytes lie within the file, whose size was checked as it grew.
    const uint64_t size = layout->sample_bytes;
    const uint64_t at = (uint64_t)slot * layout->plane_bytes + first * size;
    if (!read_file_at(d->fd, at, bytes, count * size)) {
        drop_decoded(d);
        return 0;
    }
    return 1;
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
        d->fd = make_decoded_file();
        if (d->fd < 0) {
            d->given_up = 1;
            return;
        }
        d->made = 1;
        struct rlimit limit;
        d->max_size = UINT64_MAX;
        if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            d->max_size = (uint64_t)limit.rlim_cur;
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
