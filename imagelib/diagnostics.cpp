// Program name, the library's own options, and the diagnostic lines.
#include "imagelib.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

static const char *progname = "fitsconv";
static int quiet = 0;
static const char *program_version = "";
static const char *program_usage = "";
static const char *program_option_help = "";

void pm_set_program_info(const char *version, const char *usage,
                         const char *option_help)
{
    program_version = version;
    program_usage = usage;
    program_option_help = option_help;
}

const char *pm_progname()
{
    return progname;
}

// A closed standard descriptor would be handed to the next file opened, and
// the image (or a message) would then go to the wrong place.  Occupy it
// instead: a closed standard output is held by a read-only descriptor, so
// every write to it fails and is reported rather than silently lost.
static void reserve_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int flags = fd == 2 ? O_WRONLY : O_RDONLY;
        int got = open("/dev/null", flags);
        if (got != -1 && got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}

// Matches "-name" or "--name" spelled out in full.
static int is_library_option(const char *arg, const char *name)
{
    if (arg[0] != '-')
        return 0;
    const char *word = arg[1] == '-' ? arg + 2 : arg + 1;
    return strcmp(word, name) == 0;
}

// What operator new calls when it finds no memory, in place of throwing
// std::bad_alloc: an exception no one catches would end the run with an
// abort and two lines of the C++ runtime's own.
[[noreturn]] static void out_of_memory()
{
    pm_error("out of memory");
}

void pnm_init(int *argc, char **argv)
{
    std::set_new_handler(out_of_memory);
    reserve_standard_descriptors();
    if (*argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const char *slash = strrchr(argv[0], '/');
        progname = slash ? slash + 1 : argv[0];
    }

    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        const char *arg = argv[i];
        if (is_library_option(arg, "quiet")) {
            quiet = 1;
        } else if (is_library_option(arg, "version")) {
            printf("%s %s\n", progname, program_version);
            pm_close(stdout);
            exit(0);
        } else if (is_library_option(arg, "help")) {
            printf("usage: %s %s\n%s", progname, program_usage,
                   program_option_help);
            pm_close(stdout);
            exit(0);
        } else {
            argv[kept++] = argv[i];
        }
    }
    if (*argc > 0) {
        argv[kept] = nullptr;
        *argc = kept;
    }
}

static void vmessage(const char *fmt, va_list args)
{
    // One line in one write, so lines from parallel runs never interleave.
    char line[1024];
    int n = snprintf(line, sizeof line, "%s: ", progname);
    if (n < 0 || (size_t)n >= sizeof line)
        n = 0;
    int m = vsnprintf(line + n, sizeof line - n - 1, fmt, args);
    if (m < 0)
        m = 0;
    size_t len = n + ((size_t)m < sizeof line - n - 1 ? m : sizeof line - n - 2);
    // Text taken from the input (a keyword's value, a file name) may hold
    // control characters: a newline would split the line, and an escape
    // sequence would reach the terminal.  Each is shown as '?'.
    for (size_t i = 0; i < len; i++) {
        if ((unsigned char)line[i] < 0x20 || line[i] == 0x7f)
            line[i] = '?';
    }
    line[len++] = '\n';
    fwrite(line, 1, len, stderr);
    fflush(stderr);
}

void pm_message(const char *fmt, ...)
{
    if (quiet)
        return;
    va_list args;
    va_start(args, fmt);
    vmessage(fmt, args);
    va_end(args);
}

void pm_error(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vmessage(fmt, args);
    va_end(args);
    // Whatever sits in standard output's buffer is part of a failed run and
    // must not reach the reader; _exit drops it instead of flushing it.
    _exit(1);
}

void pm_usage(const char *usage)
{
    fprintf(stderr, "usage: %s %s\n", progname, usage);
    fflush(stderr);
    _exit(1);
}
