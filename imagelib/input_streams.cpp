// Decompressing gzip and bzip2 input as it is read, and giving back bytes
// that were read to look at the start of a stream.
//
// All are ordinary FILE streams (glibc's fopencookie), so the readers above
// them use fread and getc as on any file and need to know nothing of this.
#include "input_streams.h"

#include "imagelib.h"

#include <bzlib.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

// Compressed bytes are read from the source in blocks of this size.  With
// zlib's own 32 KiB window, or bzip2's block of at most 900 kB (3.6 MB
// decoded), this is all the memory a compressed input takes.
static const size_t COMPRESSED_BLOCK = 1 << 16;

// 15-bit window, plus 16: a gzip wrapper, not a zlib one.
static const int GZIP_WINDOW_BITS = 15 + 16;

enum layer_kind {
    LAYER_REPLAY, // held bytes given back, then the source as it is
    LAYER_GZIP,
    LAYER_BZIP2
};

struct layered_input {
    FILE *stream;       // the stream made over source
    layered_input *next_open;
    FILE *source;
    layer_kind kind;
    int stream_ended;   // the last gzip member or bzip2 stream read ended;
                        // what follows decides whether another begins
    int finished;       // no more bytes will come
    int cut;            // the source ended inside a gzip member or bzip2
                        // stream: its check values never came
    // Compressed (or held) bytes read from the source and not yet used:
    // a part of block.
    unsigned char *next_in;
    size_t avail_in;
    z_stream z;
    bz_stream bz;
    unsigned char block[COMPRESSED_BLOCK];
};

// The decompressing streams now open, so that one can be told from a plain
// stream by its FILE.  Library state, as stdio's list of open streams is:
// callers hold only the FILE that pm_openr gave them.
static layered_input *open_inputs = nullptr;

int is_bzip2_signature(const unsigned char *bytes)
{
    return bytes[0] == 'B' && bytes[1] == 'Z' && bytes[2] == 'h' &&
           bytes[3] >= '1' && bytes[3] <= '9';
}

// The reason libbz2's status gives, in words.
static const char *bzip2_reason(int status)
{
    switch (status) {
    case BZ_DATA_ERROR:
        return "data integrity error";
    case BZ_DATA_ERROR_MAGIC:
        return "not bzip2 data";
    case BZ_MEM_ERROR:
        return "out of memory";
    case BZ_CONFIG_ERROR:
        return "the bzip2 library is misconfigured";
    default:
        return "internal error in the bzip2 library";
    }
}

static void start_bzip2_stream(layered_input *in)
{
    // verbosity 0; small 0: the faster decoding, 3.6 MB at block size 9.
    int status = BZ2_bzDecompressInit(&in->bz, 0, 0);
    if (status != BZ_OK)
        pm_error("error reading compressed input: %s", bzip2_reason(status));
}

static layered_input *new_layered_input(FILE *source, layer_kind kind,
                                        const unsigned char *held,
                                        size_t held_count)
{
    layered_input *in = (layered_input *)calloc(1, sizeof(layered_input));
    if (in == nullptr)
        pm_error("out of memory");
    in->source = source;
    in->kind = kind;
    memcpy(in->block, held, held_count);
    in->next_in = in->block;
    in->avail_in = held_count;
    return in;
}

// Appends whatever the source gives after the bytes still unused.  Returns
// the number of bytes added; 0 at the end of the source (or on a read error,
// which the reader above then meets as a short file).
static size_t refill(layered_input *in)
{
    memmove(in->block, in->next_in, in->avail_in);
    in->next_in = in->block;
    size_t got = fread(in->block + in->avail_in, 1,
                       COMPRESSED_BLOCK - in->avail_in, in->source);
    in->avail_in += got;
    return got;
}

// After a gzip member or a bzip2 stream: another follows when the next
// bytes are its signature.  Anything else after the last one is not image
// data (padding, most often) and is ignored, as gzip and bzip2 readers do.
static int next_stream_follows(layered_input *in)
{
    const size_t need = in->kind == LAYER_GZIP ? 2 : BZIP2_SIGNATURE_SIZE;
    while (in->avail_in < need && refill(in) > 0) {
    }
    if (in->avail_in < need)
        return 0;
    if (in->kind == LAYER_GZIP) {
        if (in->next_in[0] != GZIP_MAGIC_1 || in->next_in[1] != GZIP_MAGIC_2)
            return 0;
        inflateReset(&in->z);
    } else {
        if (!is_bzip2_signature(in->next_in))
            return 0;
        // libbz2 has no reset: a new stream needs a new decoder.
        BZ2_bzDecompressEnd(&in->bz);
        start_bzip2_stream(in);
    }
    in->stream_ended = 0;
    return 1;
}

// Decompresses from the unused input into out, at most *out_size bytes,
// and sets *out_size to the bytes made.  Returns 1 when the gzip member or
// bzip2 stream ended there.  Data that cannot be decompressed ends the run.
static int decompress_some(layered_input *in, char *out, size_t *out_size)
{
    // avail_in never exceeds COMPRESSED_BLOCK, so only the output's size
    // needs holding to the decoders' unsigned int.
    const unsigned int room = *out_size < UINT_MAX ? (unsigned int)*out_size
                                                   : UINT_MAX;
    if (in->kind == LAYER_GZIP) {
        in->z.next_in = in->next_in;
        in->z.avail_in = (uInt)in->avail_in;
        in->z.next_out = (Bytef *)out;
        in->z.avail_out = room;
        int status = inflate(&in->z, Z_NO_FLUSH);
        in->next_in = in->z.next_in;
        in->avail_in = in->z.avail_in;
        *out_size = room - in->z.avail_out;
        if (status == Z_STREAM_END)
            return 1;
        // Z_BUF_ERROR: no progress was possible, which the caller sees.
        if (status != Z_OK && status != Z_BUF_ERROR)
            pm_error("error reading compressed input: %s",
                     in->z.msg != nullptr ? in->z.msg : zError(status));
        return 0;
    }
    in->bz.next_in = (char *)in->next_in;
    in->bz.avail_in = (unsigned int)in->avail_in;
    in->bz.next_out = out;
    in->bz.avail_out = room;
    int status = BZ2_bzDecompress(&in->bz);
    in->next_in = (unsigned char *)in->bz.next_in;
    in->avail_in = in->bz.avail_in;
    *out_size = room - in->bz.avail_out;
    if (status == BZ_STREAM_END)
        return 1;
    if (status != BZ_OK)
        pm_error("error reading compressed input: %s", bzip2_reason(status));
    return 0;
}

static ssize_t read_decompressed(layered_input *in, char *buf, size_t size)
{
    size_t made = 0;
    while (made < size && !in->finished) {
        if (in->stream_ended && !next_stream_follows(in)) {
            in->finished = 1;
            break;
        }
        // Once the source is used up, the decoder may still hold output
        // (bzip2 decodes a whole block before giving any of it), so it is
        // asked until it makes nothing more.  A source that ends inside a
        // stream then gives what was decompressed and ends, the same as a
        // file cut short, and is marked cut: even when every byte the
        // reader wants came, the trailer that checks them did not.
        const int source_ended = in->avail_in == 0 && refill(in) == 0;
        size_t got = size - made;
        if (decompress_some(in, buf + made, &got)) {
            in->stream_ended = 1;
        } else if (source_ended && got == 0) {
            in->finished = 1;
            in->cut = 1;
        }
        made += got;
    }
    return (ssize_t)made;
}

static ssize_t read_replay(layered_input *in, char *buf, size_t size)
{
    size_t given = in->avail_in < size ? in->avail_in : size;
    memcpy(buf, in->next_in, given);
    in->next_in += given;
    in->avail_in -= given;
    if (given < size)
        given += fread(buf + given, 1, size - given, in->source);
    return (ssize_t)given;
}

static ssize_t read_layered(void *cookie, char *buf, size_t size)
{
    layered_input *in = (layered_input *)cookie;
    return in->kind == LAYER_REPLAY ? read_replay(in, buf, size)
                                    : read_decompressed(in, buf, size);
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
    if (in->kind == LAYER_GZIP)
        inflateEnd(&in->z);
    else if (in->kind == LAYER_BZIP2)
        BZ2_bzDecompressEnd(&in->bz);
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

// The decompressing stream made over stream, or nullptr.
static const layered_input *decompressing(FILE *stream)
{
    for (const layered_input *in = open_inputs; in != nullptr; in = in->next_open) {
        if (in->stream == stream)
            return in->kind != LAYER_REPLAY ? in : nullptr;
    }
    return nullptr;
}

int is_decompressing_input(FILE *stream)
{
    return decompressing(stream) != nullptr;
}

int decompressed_input_was_cut(FILE *stream)
{
    const layered_input *in = decompressing(stream);
    return in != nullptr && in->cut;
}

FILE *gzip_input_stream(FILE *source, const unsigned char *held,
                        size_t held_count)
{
    layered_input *in = new_layered_input(source, LAYER_GZIP, held, held_count);
    int status = inflateInit2(&in->z, GZIP_WINDOW_BITS);
    if (status != Z_OK)
        pm_error("error reading compressed input: %s",
                 in->z.msg != nullptr ? in->z.msg : zError(status));
    return open_layered(in);
}

FILE *bzip2_input_stream(FILE *source, const unsigned char *held,
                         size_t held_count)
{
    layered_input *in = new_layered_input(source, LAYER_BZIP2, held, held_count);
    start_bzip2_stream(in);
    return open_layered(in);
}

FILE *replay_input_stream(FILE *source, const unsigned char *held,
                          size_t held_count)
{
    return open_layered(new_layered_input(source, LAYER_REPLAY, held, held_count));
}
