// The program's start: its name, the library's own options (-quiet,
// -version, -help) and the standard descriptors.
#include "imagelib.h"
#include "program.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

// What -version and -help print, set once before pnm_init.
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
        pm_set_progname(slash ? slash + 1 : argv[0]);
    }

    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        const char *arg = argv[i];
        if (is_library_option(arg, "quiet")) {
            pm_set_quiet();
        } else if (is_library_option(arg, "version")) {
            printf("%s %s\n", pm_progname(), program_version);
            pm_close(stdout);
            exit(0);
        } else if (is_library_option(arg, "help")) {
            printf("usage: %s %s\n%s", pm_progname(), program_usage,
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

