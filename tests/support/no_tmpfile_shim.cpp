// Loaded into fitsconv with LD_PRELOAD by a test: open() refuses O_TMPFILE
// as a file system without it does (EOPNOTSUPP), so that the run takes the
// other way of making its temporary file.  Each refusal adds a line to the
// file NO_TMPFILE_LOG names, so the test knows that way was taken.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

using open_function = int (*)(const char *, int, ...);

static int call_real(const char *name, const char *path, int flags, mode_t mode)
{
    const open_function real = (open_function)dlsym(RTLD_NEXT, name);
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(path, flags, mode);
}

static int shimmed(const char *name, const char *path, int flags, mode_t mode)
{
    if ((flags & O_TMPFILE) != O_TMPFILE)
        return call_real(name, path, flags, mode);
    if (const char *log = getenv("NO_TMPFILE_LOG")) {
        const int fd = call_real(name, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const char line[] = "O_TMPFILE refused\n";
            if (write(fd, line, sizeof line - 1) < 0) {
                // nothing to be done: the test sees no line
            }
            close(fd);
        }
    }
    errno = EOPNOTSUPP;
    return -1;
}

static mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int)
                                                                  : 0;
}

extern "C" int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return shimmed("open", path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return shimmed("open64", path, flags, mode);
}
