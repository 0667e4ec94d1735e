// Opening and closing streams.
#include "imagelib.h"

#include "input_streams.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

enum input_format { FORMAT_GZIP, FORMAT_BZIP2, FORMAT_XZ, FORMAT_ZSTD, FORMAT_COMPRESS };

// The signatures an input is told by.  gzip and bzip2 are decompressed;
// the others are recognised only to be refused with a message that says
// what the input is, rather than failing in the FITS header.
struct signature {
    const char *bytes;
    size_t length;
    input_format format;
    const char *name;
};
static const signature SIGNATURES[] = {
    {"\x1F\x8B", 2, FORMAT_GZIP, "gzip"},
    {"BZh?", BZIP2_SIGNATURE_SIZE, FORMAT_BZIP2, "bzip2"}, // ? a digit, below
    {"\xFD" "7zXZ\0", 6, FORMAT_XZ, "xz"},
    {"\x28\xB5\x2F\xFD", 4, FORMAT_ZSTD, "zstd"},
    {"\x1F\x9D", 2, FORMAT_COMPRESS, "compress"},
};

// Whether the n held bytes begin the signature (n may pass its length).
static int begins_signature(const signature *s, const unsigned char *held, size_t n)
{
    for (size_t i = 0; i < n && i < s->length; i++) {
        // bzip2's fourth byte is its block size, '1' to '9'.
        const int fits = s->format == FORMAT_BZIP2 && i == 3
                             ? held[i] >= '1' && held[i] <= '9'
                             : held[i] == (unsigned char)s->bytes[i];
        if (!fits)
            return 0;
    }
    return 1;
}

// Reads bytes from the start of f while they may still be a signature, and
// says which signature they are, or none.
static const signature *read_signature(FILE *f, unsigned char *held, size_t *held_count)
{
    size_t n = 0;
    for (;;) {
        int open = 0;
        for (const signature &s : SIGNATURES) {
            if (!begins_signature(&s, held, n))
                continue;
            if (n >= s.length) {
                *held_count = n;
                return &s;
            }
            open = 1;
        }
        if (!open || n == SIGNATURE_SIZE_MAX)
            break;
        int c = getc(f);
        if (c == EOF)
            break;
        held[n++] = (unsigned char)c;
    }
    *held_count = n;
    return nullptr;
}

// Looks at the first bytes for a signature without losing them.  Works on
// pipes: a plain FITS file's first byte ('S' or 'X') begins no signature
// and is pushed back into the stream's own buffer, which costs nothing
// afterwards.  Only a stream whose first bytes begin a signature and then
// leave it needs more than one byte given back, which the standard stream
// cannot promise; a replay stream does it.
static FILE *decompressed_if_compressed(FILE *f)
{
    unsigned char held[SIGNATURE_SIZE_MAX];
    size_t n = 0;
    const signature *s = read_signature(f, held, &n);
    if (s == nullptr) {
        if (n == 0)
            return f;
        if (n == 1) {
            ungetc(held[0], f);
            return f;
        }
        return replay_input_stream(f, held, n);
    }
    switch (s->format) {
    case FORMAT_GZIP:
        return gzip_input_stream(f, held, n);
    case FORMAT_BZIP2:
        return bzip2_input_stream(f, held, n);
    default:
        pm_error("input is compressed with %s; decompress it first", s->name);
    }
}

FILE *pm_openr(const char *name)
{
    if (strcmp(name, "-") == 0)
        return decompressed_if_compressed(stdin);
    FILE *f = fopen(name, "rb");
    if (f == nullptr)
        pm_error("can't open %s: %s", name, strerror(errno));
    // A directory opens for reading on some systems and then fails on the
    // first read with a less helpful message; refuse it here.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode))
        pm_error("can't open %s: %s", name, strerror(EISDIR));
    return decompressed_if_compressed(f);
}

void pm_finish_input(FILE *stream)
{
    if (!is_decompressing_input(stream))
        return;
    char drop[1 << 16];
    while (fread(drop, 1, sizeof drop, stream) == sizeof drop) {
    }
    if (decompressed_input_was_cut(stream))
        pm_error("error reading compressed input: unexpected end of data");
}

void pm_close(FILE *stream)
{
    if (stream == stdout) {
        // Buffered output may still fail here (a full disk, a closed
        // descriptor): that is a lost image and must not end in status 0.
        int failed = fflush(stream) != 0 || ferror(stream);
        int saved = errno;
        if (fclose(stream) != 0 && !failed) {
            failed = 1;
            saved = errno;
        }
        if (failed)
            pm_error("error writing standard output: %s", strerror(saved));
        return;
    }
    fclose(stream);
}
