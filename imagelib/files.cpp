// Opening and closing streams.
#include "imagelib.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

FILE *pm_openr(const char *name)
{
    if (strcmp(name, "-") == 0)
        return stdin;
    FILE *f = fopen(name, "rb");
    if (f == nullptr)
        pm_error("can't open %s: %s", name, strerror(errno));
    // A directory opens for reading on some systems and then fails on the
    // first read with a less helpful message; refuse it here.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode))
        pm_error("can't open %s: %s", name, strerror(EISDIR));
    return f;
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
