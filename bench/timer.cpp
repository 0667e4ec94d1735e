// Times whole-process runs of a command, without a shell in between.
//
//     timer REPEAT OUTPUT [-p INPUT] COMMAND [ARG...]
//
// Runs COMMAND REPEAT times one after the other, each with its standard
// output sent to OUTPUT (a new file each time) and its standard error to
// /dev/null, and prints the mean wall time and the mean processor time
// (user and system) of one run, in seconds.  With -p the command reads
// INPUT from a pipe fed by cat; the wall time then includes cat.  A run that fails ends the
// timing with status 1.  Small images take a millisecond or two, so they
// are timed in batches of several runs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Starts cat on input with its standard output into a new pipe, and returns
// the pipe's reading end.
static int start_feeder(const char *input, pid_t *feeder)
{
    int fds[2];
    if (pipe(fds) != 0) {
        perror("timer: pipe");
        exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    char cat_name[] = "cat";
    std::string input_name = input;
    char *const cat[] = {cat_name, &input_name[0], nullptr};
    int err = posix_spawnp(feeder, "cat", &actions, nullptr, cat, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        fprintf(stderr, "timer: can't run cat: %s\n", strerror(err));
        exit(1);
    }
    close(fds[1]);
    return fds[0];
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: timer REPEAT OUTPUT [-p INPUT] COMMAND [ARG...]\n");
        return 1;
    }
    const int repeat = atoi(argv[1]);
    const char *output = argv[2];
    char **command = argv + 3;
    const char *piped = nullptr;
    if (argc >= 6 && strcmp(argv[3], "-p") == 0) {
        piped = argv[4];
        command = argv + 5;
    }
    if (repeat < 1) {
        fprintf(stderr, "timer: REPEAT must be at least 1\n");
        return 1;
    }

    double total = 0, processor = 0;
    for (int i = 0; i < repeat; i++) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output,
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t feeder = 0;
        int feed = -1;
        // The previous output is removed before the clock starts: freeing
        // hundreds of megabytes is not the next run's work.
        if (unlink(output) != 0 && errno != ENOENT) {
            fprintf(stderr, "timer: can't remove %s: %s\n", output, strerror(errno));
            return 1;
        }
        const double start = now();
        if (piped != nullptr) {
            feed = start_feeder(piped, &feeder);
            posix_spawn_file_actions_adddup2(&actions, feed, 0);
            posix_spawn_file_actions_addclose(&actions, feed);
        }
        pid_t pid;
        int err = posix_spawn(&pid, command[0], &actions, nullptr, command, environ);
        if (err != 0) {
            fprintf(stderr, "timer: can't run %s: %s\n", command[0], strerror(err));
            return 1;
        }
        int status;
        struct rusage usage;
        while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        if (piped != nullptr) {
            close(feed);
            struct rusage feeder_usage;
            int feeder_status;
            while (wait4(feeder, &feeder_status, 0, &feeder_usage) < 0 && errno == EINTR) {
            }
        }
        total += now() - start;
        processor += (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 +
                     (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
        posix_spawn_file_actions_destroy(&actions);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "timer: %s failed\n", command[0]);
            return 1;
        }
    }
    printf("%.6f %.6f\n", total / repeat, processor / repeat);
    return 0;
}
