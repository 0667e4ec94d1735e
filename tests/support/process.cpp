/*
 * Runs the fitsconv binary as a child process and returns its exit status, output, error text and
 * peak memory. The run_fitsconv overload that takes run_options does the work: it forks and execs,
 * then one poll loop feeds standard input and drains both outputs until they close, and wait4
 * collects the status. The process_case functions turn tables of cases into such runs and check
 * the results. A variable set through scoped_env reaches the child because the environment is
 * copied anew for each run.
 */
#include "process.h"

#include "files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// The child's environment: this one, with the sanitizers' exit status added
// after any options already there (a later option wins).
static std::vector<std::string> child_environment()
{
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=", ubsan = "UBSAN_OPTIONS=";
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        // The separating colon is added only after options already present: detect_leaks=0 becomes
        // detect_leaks=0:exitcode=N, and with none the variable holds exitcode=N alone.
        if (entry.compare(0, asan.size(), asan) == 0)
            asan = entry + ":";
        else if (entry.compare(0, ubsan.size(), ubsan) == 0)
            ubsan = entry + ":";
        else
            env.push_back(entry);
    }
    const std::string exit_status = "exitcode=" + std::to_string(SANITIZER_EXIT_STATUS);
    env.push_back(asan + exit_status);
    env.push_back(ubsan + exit_status);
    return env;
}

static std::vector<std::string> child_command(const std::vector<std::string> &args)
{
    std::vector<std::string> command;
    // The wrapper is split at white space and put before the binary, so "valgrind -q" becomes two
    // arguments. Quotes have no effect: a single word cannot contain a blank.
    if (const char *wrapper = getenv("FITSCONV_TEST_WRAPPER")) {
        std::istringstream words(wrapper);
        std::string word;
        while (words >> word)
            command.push_back(word);
    }
    command.push_back(FITSCONV_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

static std::vector<char *> pointers_to(std::vector<std::string> &strings)
{
    // The pointers lead into the strings themselves, so the vector passed in must outlive them
    // unchanged. The closing null is how exec finds the end of the list.
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

std::string fitsconv_path()
{
    return FITSCONV_BINARY;
}

// Decided at compile time for the test program itself: by predefined macros where they exist,
// otherwise by __has_feature. A build that defines the thread sanitizer's macro also counts.
bool built_with_address_sanitizer()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

run_result run_fitsconv(const std::vector<std::string> &args,
                        const std::string &stdin_bytes, const char *stdout_path,
                        unsigned long long address_space)
{
    run_options options;
    options.stdin_bytes = stdin_bytes;
    options.stdout_path = stdout_path;
    options.address_space = address_space;
    return run_fitsconv(args, options);
}

run_result run_fitsconv(const std::vector<std::string> &args, const run_options &options)
{
    const std::string &stdin_bytes = options.stdin_bytes;
    const char *stdout_path = options.stdout_path;
    const unsigned long long address_space = options.address_space;
    // Built before the fork: the child only rearranges descriptors and execs.
    std::vector<std::string> command = child_command(args);
    std::vector<std::string> env = child_environment();
    std::vector<char *> child_argv = pointers_to(command);
    std::vector<char *> child_envp = pointers_to(env);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe))
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        if (stdout_path == nullptr) {
            dup2(out_pipe[1], 1);
        } else if (strcmp(stdout_path, "-") == 0) {
            // "-" starts the child with no standard output at all, so that its writes there fail.
            close(1);
        } else {
            // There is no O_CREAT, so the path must name something that exists, such as a device.
            int fd = open(stdout_path, O_WRONLY);
            dup2(fd, 1);
            close(fd);
        }
        dup2(err_pipe[1], 2);
        // The copies on 0, 1 and 2 are enough. If the child kept in_pipe[1], it would hold its own
        // standard input open and never see its end.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1],
                       err_pipe[0], err_pipe[1]})
            close(fd);
        if (address_space != 0) {
            // Set after the fork, so the limit binds the child and not the test program.
            const struct rlimit limit = {(rlim_t)address_space, (rlim_t)address_space};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(127);
        }
        execvpe(child_argv[0], child_argv.data(), child_envp.data());
        // _exit runs no exit handlers and flushes no stdio buffers copied from the parent. A
        // failed exec or setrlimit thus shows up as status 127 in the result.
        _exit(127);
    }
    // The parent must drop its write ends of the output pipes, or read would never report the end
    // and the loop below would not finish.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A child may exit before reading all its input; the write then fails with EPIPE instead of
    // killing the test program.
    signal(SIGPIPE, SIG_IGN);
    // Standard input is fed only as far as the pipe takes it at once: a
    // child that stops reading it (the planes after the one converted) and
    // writes its image must not wait on a parent that waits on it.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    run_result result;
    size_t written = 0;
    int in_fd = in_pipe[1];
    // With nothing to send, closing at once gives the child an immediate end of input.
    if (stdin_bytes.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true, output_began = false;
    // Only the two outputs keep the loop going; unwritten input does not, since the child need not
    // read all of it.
    while (out_open || err_open) {
        struct pollfd fds[3];
        int n = 0;
        if (out_open)
            fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_open)
            fds[n++] = {err_pipe[0], POLLIN, 0};
        if (in_fd >= 0)
            fds[n++] = {in_fd, POLLOUT, 0};
        // After an EINTR the revents are still the zeros set above, so the pass does nothing and
        // poll is called again.
        if (poll(fds, n, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; i++) {
            if (fds[i].revents == 0)
                continue;
            char buf[65536];
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, stdin_bytes.data() + written,
                                  stdin_bytes.size() - written);
                if (w > 0)
                    written += w;
                if (w < 0 && errno == EAGAIN)
                    continue;
                // Closing after the last byte tells the child that its input has ended. A failed
                // write only stops the feeding; the run goes on and its outputs are still
                // collected.
                if (w < 0 || written == stdin_bytes.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            const bool is_out = fds[i].fd == out_pipe[0];
            // The first byte of the image alone, so that the child is
            // stopped as early as it can be when the hook runs.
            const bool first_output = is_out && !output_began;
            const size_t want =
                first_output && options.when_output_begins ? 1 : sizeof buf;
            ssize_t r = read(fds[i].fd, buf, want);
            std::string &target = is_out ? result.out : result.err;
            if (r > 0) {
                target.append(buf, r);
                if (first_output) {
                    output_began = true;
                    // Called at most once per run, from within the loop: until it returns, nothing
                    // reads the child's output, and a child with more than the pipe holds stays
                    // blocked.
                    if (options.when_output_begins)
                        options.when_output_begins();
                }
            } else {
                if (fds[i].fd == out_pipe[0])
                    out_open = false;
                else
                    err_open = false;
                close(fds[i].fd);
            }
        }
    }
    // The child closed both outputs with input still unsent. Closing before wait4 lets a child
    // that is still reading reach the end of its input instead of blocking both sides.
    if (in_fd >= 0)
        close(in_fd);
    int status = 0;
    struct rusage usage = {};
    wait4(pid, &status, 0, &usage);
    // Death by a signal is reported as shells do it: signal 11 gives 139.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_kib = usage.ru_maxrss;
    // A sanitizer's or valgrind's report fails the test here, even where a
    // test only compares two runs or expects some failure.
    if (result.status == SANITIZER_EXIT_STATUS)
        ADD_FAILURE() << "fitsconv ended with the status of a memory error report: "
                      << result.err;
    return result;
}

bool is_progress_line(const std::string &line)
{
    // Compiled once and kept for later calls. regex_match needs the whole line to fit, so a
    // progress text with anything before or after it does not count.
    static const std::regex progress(
        "fitsconv: (Scanning file for scaling parameters|writing P[GP]M file|"
        "(reading|skipping) image plane -?[0-9]+ of -?[0-9]+|"
        "primary HDU has no image, converting HDU [0-9]+|"
        "Warning: FITS file has -?[0-9]+ axes)");
    return std::regex_match(line, progress);
}

run_result run_process_case(const process_case &c)
{
    std::vector<std::string> args = c.args;
    // Each argument that is exactly "FILE" is replaced by the path; without one the path goes
    // last. Every case reuses the name case.fits, so a path is good only until the next case
    // writes its file.
    if (c.input == BY_NAME) {
        const std::string path = write_temp_file("case.fits", c.file);
        bool placed = false;
        for (std::string &a : args) {
            if (a == "FILE") {
                a = path;
                placed = true;
            }
        }
        if (!placed)
            args.push_back(path);
    }
    // For any input other than ON_STDIN the child gets an empty standard input.
    return run_fitsconv(args, c.input == ON_STDIN ? c.file : "", c.stdout_path);
}

void check_process_cases(const process_case *cases, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const process_case &c = cases[i];
        // Adds the case's name to failures below. The EXPECT checks do not stop the loop, so one
        // bad case leaves the others running.
        SCOPED_TRACE(c.name);
        run_result r = run_process_case(c);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // Compared as lines, so a missing newline at the very end of the error text makes no
        // difference.
        EXPECT_EQ(lines_of(r.err), c.err);
    }
}

scoped_env::scoped_env(const std::string &n, const std::string &value) : name(n)
{
    const char *v = getenv(n.c_str());
    had = v != nullptr;
    // Copied before setenv, which may invalidate the pointer from getenv. had tells an unset
    // variable from an empty one, so that the destructor can unset it again rather than leave it
    // empty.
    before = had ? v : "";
    setenv(n.c_str(), value.c_str(), 1);
}

scoped_env::~scoped_env()
{
    if (had)
        setenv(name.c_str(), before.c_str(), 1);
    else
        unsetenv(name.c_str());
}
