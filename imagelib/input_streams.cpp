// Decompressing gzip input as it is read, and giving back bytes that were
// read to look at the start of a stream.
//
// Both are ordinary FILE streams (glibc's fopencookie), so the readers above
// them use fread and getc as on any file and need to know nothing of this.
#include "input_streams.h"

#include "imagelib.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

// Compressed bytes are read from the source in blocks of this size; with
// zlib's own 32 KiB window this is all the memory a compressed input takes.
static const size_t COMPRESSED_BLOCK = 1 << 16;

// 15-bit window, plus 16: a gzip wrapper, not a zlib one.
static const int GZIP_WINDOW_BITS = 15 + 16;

struct layered_input {
    FILE *stream;       // the stream made over source
    layered_input *next_open;
    FILE *source;
    int inflating;      // 1 for gzip data, 0 for a replay of held bytes
    int member_ended;   // the last member read ended; what follows decides
    int finished;       // no more bytes will come
    z_stream z;         // next_in/avail_in: compressed (or held) bytes not yet used
    unsigned char block[COMPRESSED_BLOCK];
};

// The decompressing streams now open, so that one can be told from a plain
// stream by its FILE.
static layered_input *open_inputs = nullptr;

static layered_input *new_layered_input(FILE *source, int inflating,
                                        const unsigned char *held,
                                        size_t held_count)
{
    layered_input *in = (layered_input *)calloc(1, sizeof(layered_input));
    if (in == nullptr)
        pm_error("out of memory");
    in->source = source;
    in->inflating = inflating;
    memcpy(in->block, held, held_count);
    in->z.next_in = in->block;
    in->z.avail_in = (uInt)held_count;
    return in;
}

// Appends whatever the source gives after the bytes still unused.  Returns
// the number of bytes added; 0 at the end of the source (or on a read error,
// which the reader above then meets as a short file).
static size_t refill(layered_input *in)
{
    memmove(in->block, in->z.next_in, in->z.avail_in);
    in->z.next_in = in->block;
    size_t got = fread(in->block + in->z.avail_in, 1,
                       COMPRESSED_BLOCK - in->z.avail_in, in->source);
    in->z.avail_in += (uInt)got;
    return got;
}

// After a member: another member follows when the next two bytes are the
// gzip signature.  Anything else after the last member is not image data
// (padding, most often) and is ignored, as gzip readers do.
static int next_member_follows(layered_input *in)
{
    while (in->z.avail_in < 2 && refill(in) > 0) {
    }
    if (in->z.avail_in < 2 || in->z.next_in[0] != GZIP_MAGIC_1 ||
        in->z.next_in[1] != GZIP_MAGIC_2)
        return 0;
    inflateReset(&in->z);
    in->member_ended = 0;
    return 1;
}

static ssize_t read_gzip(layered_input *in, char *buf, size_t size)
{
    in->z.next_out = (Bytef *)buf;
    in->z.avail_out = size < UINT_MAX ? (uInt)size : UINT_MAX;
    const uInt wanted = in->z.avail_out;
    while (in->z.avail_out > 0 && !in->finished) {
        if (in->member_ended && !next_member_follows(in)) {
            in->finished = 1;
            break;
        }
        // A source that ends inside a member gives what was decompressed
        // so far and then ends: the same as a file cut short.
        if (in->z.avail_in == 0 && refill(in) == 0) {
            in->finished = 1;
            break;
        }
        int status = inflate(&in->z, Z_NO_FLUSH);
        if (status == Z_STREAM_END)
            in->member_ended = 1;
        else if (status != Z_OK && status != Z_BUF_ERROR)
            pm_error("error reading compressed input: %s",
                     in->z.msg != nullptr ? in->z.msg : zError(status));
    }
    return (ssize_t)(wanted - in->z.avail_out);
}

static ssize_t read_replay(layered_input *in, char *buf, size_t size)
{
    size_t given = in->z.avail_in < size ? in->z.avail_in : size;
    memcpy(buf, in->z.next_in, given);
    in->z.next_in += given;
    in->z.avail_in -= (uInt)given;
    if (given < size)
        given += fread(buf + given, 1, size - given, in->source);
    return (ssize_t)given;
}

static ssize_t read_layered(void *cookie, char *buf, size_t size)
{
    layered_input *in = (layered_input *)cookie;
    return in->inflating ? read_gzip(in, buf, size) : read_replay(in, buf, size);
}

static int close_layered(void *cookie)
{
    layered_input *in = (layered_input *)cookie;
    for (layered_input **p = &open_inputs; *p != nullptr; p = &(*p)->next_open) {
        if (*p == in) {
            *p = in->next_open;
            break;
        }
    }
    if (in->inflating)
        inflateEnd(&in->z);
    fclose(in->source);
    free(in);
    return 0;
}

static FILE *open_layered(layered_input *in)
{
    cookie_io_functions_t functions = {};
    functions.read = read_layered;
    functions.close = close_layered;
    FILE *f = fopencookie(in, "r", functions);
    if (f == nullptr)
        pm_error("out of memory");
    in->stream = f;
    in->next_open = open_inputs;
    open_inputs = in;
    return f;
}

int is_gzip_input(FILE *stream)
{
    for (const layered_input *in = open_inputs; in != nullptr; in = in->next_open) {
        if (in->stream == stream)
            return in->inflating;
    }
    return 0;
}

FILE *gzip_input_stream(FILE *source, const unsigned char *held,
                        size_t held_count)
{
    layered_input *in = new_layered_input(source, 1, held, held_count);
    int status = inflateInit2(&in->z, GZIP_WINDOW_BITS);
    if (status != Z_OK)
        pm_error("error reading compressed input: %s",
                 in->z.msg != nullptr ? in->z.msg : zError(status));
    return open_layered(in);
}

FILE *replay_input_stream(FILE *source, const unsigned char *held,
                          size_t held_count)
{
    return open_layered(new_layered_input(source, 0, held, held_count));
}
