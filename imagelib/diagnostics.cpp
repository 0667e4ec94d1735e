// The diagnostic lines: messages, the fatal error and the usage line.
#include "imagelib.h"
#include "program.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

// The program's name and -quiet, set once as the program starts (pnm_init)
// and read by every line: the process's own state, as its standard error is.
static const char *progname = "fitsconv";
static int quiet = 0;
// A worker thread's lines do not reach standard error: its diagnostics
// become a pm_failure thrown back to the worker's own loop (see
// pm_capture_failures).
static thread_local int capturing = 0;

void pm_capture_failures(int on)
{
    capturing = on;
}
void pm_set_progname(const char *name)
{
    progname = name;
}

void pm_set_quiet()
{
    quiet = 1;
}

int pm_is_quiet()
{
    return quiet;
}

const char *pm_progname()
{
    return progname;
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
    pm_progress_erase();
    fwrite(line, 1, len, stderr);
    fflush(stderr);
}

void pm_message(const char *fmt, ...)
{
    if (capturing)
        throw pm_failure();
    if (quiet)
        return;
    va_list args;
    va_start(args, fmt);
    vmessage(fmt, args);
    va_end(args);
}

void pm_error(const char *fmt, ...)
{
    if (capturing)
        throw pm_failure();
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
    pm_progress_erase();
    fprintf(stderr, "usage: %s %s\n", progname, usage);
    fflush(stderr);
    _exit(1);
}
