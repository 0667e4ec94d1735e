// Held input: in memory, then in a nameless temporary file.
#include "held_bytes.h"

#include "file_at.h"
#include "temporary_file.h"
#include "imagelib.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Held in memory before the file is used.
static const uint64_t HOLD_IN_MEMORY_BYTES = (uint64_t)64 << 20;
// Held in memory at most when TMPDIR cannot take the bytes.
static const uint64_t MAX_HOLD_BYTES = (uint64_t)1 << 30;
// Memory grows by at least this much at a time, and bytes go to the file in
// writes of at most this much.
static const uint64_t HOLD_STEP_BYTES = (uint64_t)1 << 20;

uint64_t bytes_from_environment(const char *name, uint64_t fallback)
{
    const char *text = getenv(name);
    if (text == nullptr)
        return fallback;
    uint64_t value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (__builtin_mul_overflow(value, (uint64_t)10, &value) ||
            __builtin_add_overflow(value, (uint64_t)(*p - '0'), &value))
            pm_error("%s must be a number of bytes, with K, M or G after it or not: '%s'",
                     name, text);
    }
    int shift = 0;
    if (*p == 'K' || *p == 'k')
        shift = 10;
    else if (*p == 'M' || *p == 'm')
        shift = 20;
    else if (*p == 'G' || *p == 'g')
        shift = 30;
    if (shift != 0)
        p++;
    if (p == text || *p != '\0' || (shift != 0 && p == text + 1) ||
        value > (UINT64_MAX >> shift))
        pm_error("%s must be a number of bytes, with K, M or G after it or not: '%s'", name,
                 text);
    return value << shift;
}

hold_limits hold_limits_from_environment()
{
    hold_limits limits;
    limits.max_hold = bytes_from_environment("FITSCONV_MAX_HOLD", MAX_HOLD_BYTES);
    limits.in_memory = bytes_from_environment("FITSCONV_HOLD_IN_MEMORY", HOLD_IN_MEMORY_BYTES);
    return limits;
}

void init_held_bytes(held_bytes *h, const hold_limits *limits)
{
    memset(h, 0, sizeof *h);
    h->limits = *limits;
    h->fd = -1;
}

// A write of n bytes at offset of the hold's file, through the file size
// limit, which is checked first: 0 with errno set when it fails.
static int write_to_file(held_bytes *h, uint64_t offset, const unsigned char *bytes, uint64_t n)
{
    if (offset > h->file_limit || n > h->file_limit - offset) {
        errno = EFBIG;
        return 0;
    }
    errno = 0;
    if (write_file_at(h->fd, offset, bytes, n))
        return 1;
    if (errno == 0)
        errno = ENOSPC;
    return 0;
}

// The bytes held in memory go to a new temporary file; when it cannot be
// made or written, they stay in memory and TMPDIR's refusal is noted.
static void move_to_file(held_bytes *h)
{
    h->fd = make_temporary_file();
    if (h->fd < 0) {
        h->refused = errno != 0 ? errno : EIO;
        return;
    }
    h->file_limit = file_size_limit();
    h->buffer = (unsigned char *)malloc((size_t)HOLD_STEP_BYTES);
    if (h->buffer == nullptr)
        pm_error("out of memory");
    if (!write_to_file(h, 0, h->memory, h->size)) {
        h->refused = errno;
        close(h->fd);
        h->fd = -1;
        free(h->buffer);
        h->buffer = nullptr;
        return;
    }
    free(h->memory);
    h->memory = nullptr;
    h->capacity = 0;
    h->on_disk = 1;
}

[[noreturn]] static void too_large(const held_bytes *h)
{
    pm_error("input too large to hold: TMPDIR cannot take it (%s)", strerror(h->refused));
}

// The most held in memory now: the file is used past the first limit, and
// once TMPDIR has refused it, memory holds up to the second.
static uint64_t memory_limit(const held_bytes *h)
{
    if (!h->refused)
        return h->limits.in_memory;
    return h->limits.max_hold > h->limits.in_memory ? h->limits.max_hold : h->limits.in_memory;
}

// The file failed (errno): what it holds comes back into memory, with the n
// bytes that were on their way to it, and memory holds the rest.
static void move_back_to_memory(held_bytes *h, uint64_t n)
{
    h->refused = errno != 0 ? errno : EIO;
    const uint64_t size = h->size + n;
    if (size > memory_limit(h))
        too_large(h);
    unsigned char *memory = (unsigned char *)malloc((size_t)size);
    if (memory == nullptr)
        pm_error("out of memory: cannot hold %llu bytes of image data", (unsigned long long)size);
    if (!read_file_at(h->fd, 0, memory, h->size))
        pm_error("EOF / read error");
    memcpy(memory + h->size, h->buffer, (size_t)n);
    close(h->fd);
    h->fd = -1;
    free(h->buffer);
    h->buffer = nullptr;
    h->on_disk = 0;
    h->memory = memory;
    h->capacity = size;
    h->size = size;
}

unsigned char *held_room(held_bytes *h, uint64_t want, uint64_t unit, uint64_t total,
                         uint64_t told, uint64_t *room)
{
    // Bytes known from the start to pass the memory limit go to the file
    // from the first: filling memory to the limit first would only add the
    // limit to the run's peak.
    if (h->size == 0 && !h->on_disk && !h->refused && total > h->limits.in_memory)
        move_to_file(h);
    if (!h->on_disk && h->capacity - h->size < unit) {
        // Grown as the bytes arrive, so that input shorter than its header
        // says fails before it has cost the whole size.
        uint64_t grown = h->capacity < HOLD_STEP_BYTES ? HOLD_STEP_BYTES : 2 * h->capacity;
        if (grown > total)
            grown = total;
        if (grown > memory_limit(h))
            grown = memory_limit(h);
        if (grown - h->size < unit && !h->refused) {
            move_to_file(h);
            if (!h->on_disk)
                return held_room(h, want, unit, total, told, room);
        } else if (grown - h->size < unit) {
            too_large(h);
        } else {
            if (grown > SIZE_MAX)
                pm_error("out of memory: cannot hold %llu bytes of image data",
                         (unsigned long long)(told != 0 ? told : total));
            unsigned char *more = (unsigned char *)realloc(h->memory, (size_t)grown);
            if (more == nullptr)
                pm_error("out of memory: cannot hold %llu bytes of image data",
                         (unsigned long long)(told != 0 ? told : grown));
            h->memory = more;
            h->capacity = grown;
        }
    }
    const uint64_t free_room = h->on_disk ? HOLD_STEP_BYTES : h->capacity - h->size;
    uint64_t n = want < free_room ? want : free_room;
    n -= n % unit;
    *room = n;
    return h->on_disk ? h->buffer : h->memory + h->size;
}

void held_commit(held_bytes *h, uint64_t n)
{
    if (h->on_disk && !write_to_file(h, h->size, h->buffer, n)) {
        move_back_to_memory(h, n);
        return;
    }
    h->size += n;
}

const unsigned char *held_at(const held_bytes *h, uint64_t at, uint64_t n, unsigned char *scratch)
{
    if (!h->on_disk)
        return h->memory + at;
    if (!read_file_at(h->fd, at, scratch, n))
        pm_error("EOF / read error");
    return scratch;
}

void release_held_bytes(held_bytes *h)
{
    free(h->memory);
    free(h->buffer);
    if (h->fd >= 0)
        close(h->fd);
    const hold_limits limits = h->limits;
    init_held_bytes(h, &limits);
}
