// The progress line of long work, on a terminal only.
#include "imagelib.h"
#include "program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

// Whether the line may be shown at all, known from the first stretch of
// work on: standard error a terminal, and no -quiet.
static int checked = 0;
static int on_terminal = 0;
// Seconds since the first stretch began before the line is shown.
static double delay = 1.0;
static double first_start;
// The stretch of work under way.
static int active = 0;
static const char *work_name;
static const char *work_unit;
static uint64_t work_total;
static double work_start;
static double last_shown;
static int shown = 0;

// Redrawn at most this often, in seconds.
static const double REDRAW_SECONDS = 0.25;

static double seconds_now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Writes all of n bytes to standard error, unbuffered, as the diagnostic
// lines are.
static void write_error(const char *bytes, size_t n)
{
    while (n > 0) {
        const ssize_t done = write(2, bytes, n);
        if (done <= 0)
            return;
        bytes += done;
        n -= (size_t)done;
    }
}

void pm_progress_start(const char *what, const char *unit, uint64_t total)
{
    if (!checked) {
        checked = 1;
        on_terminal = !pm_is_quiet() && isatty(2);
        if (on_terminal) {
            first_start = seconds_now();
            if (const char *text = getenv("FITSCONV_PROGRESS_DELAY")) {
                char *end;
                const double d = strtod(text, &end);
                if (end != text && *end == '\0' && d >= 0)
                    delay = d;
            }
        }
    }
    if (!on_terminal)
        return;
    active = 1;
    work_name = what;
    work_unit = unit;
    work_total = total;
    work_start = seconds_now();
    last_shown = 0;
}

void pm_progress_update(uint64_t done)
{
    if (!active)
        return;
    const double now = seconds_now();
    if (now - first_start < delay || (shown && now - last_shown < REDRAW_SECONDS))
        return;
    const double spent = now - work_start;
    const double rate = spent > 0 ? (double)done / spent : 0;
    char line[256];
    const int n = snprintf(line, sizeof line, "\r\033[K%s: %s: %llu of %llu %s, %.0f %s/s",
                           pm_progname(), work_name, (unsigned long long)done,
                           (unsigned long long)work_total, work_unit, rate, work_unit);
    if (n <= 0)
        return;
    fflush(stderr);
    write_error(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    shown = 1;
    last_shown = now;
}

void pm_progress_erase()
{
    if (!shown)
        return;
    write_error("\r\033[K", 4);
    shown = 0;
}

void pm_progress_end()
{
    pm_progress_erase();
    active = 0;
}
