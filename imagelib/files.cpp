// Opening and closing streams.
#include "imagelib.h"

#include "input_streams.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

// Looks at the first two bytes for the gzip signature without losing them.
// Works on pipes: a byte just read is pushed back into the stream's own
// buffer, which costs nothing afterwards.  Only a stream that begins with
// the first signature byte and not the second needs both bytes given back,
// which the standard stream cannot promise; a replay stream does it.
static FILE *decompressed_if_gzip(FILE *f)
{
    int first = getc(f);
    if (first != GZIP_MAGIC_1) {
        if (first != EOF)
            ungetc(first, f);
        return f;
    }
    int second = getc(f);
    if (second == EOF) {
        ungetc(first, f);
        return f;
    }
    const unsigned char held[2] = {(unsigned char)first, (unsigned char)second};
    if (second == GZIP_MAGIC_2)
        return gzip_input_stream(f, held, 2);
    return replay_input_stream(f, held, 2);
}

FILE *pm_openr(const char *name)
{
    if (strcmp(name, "-") == 0)
        return decompressed_if_gzip(stdin);
    FILE *f = fopen(name, "rb");
    if (f == nullptr)
        pm_error("can't open %s: %s", name, strerror(errno));
    // A directory opens for reading on some systems and then fails on the
    // first read with a less helpful message; refuse it here.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode))
        pm_error("can't open %s: %s", name, strerror(EISDIR));
    return decompressed_if_gzip(f);
}

void pm_finish_input(FILE *stream)
{
    if (!is_gzip_input(stream))
        return;
    char drop[1 << 16];
    while (fread(drop, 1, sizeof drop, stream) == sizeof drop) {
    }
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
