// Running the built fitsconv as a process, and the tables of process cases
// that check its standard output byte for byte, its standard error line by
// line and its exit status.
#ifndef PROCESS_H
#define PROCESS_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The exit status of a child that a sanitizer stopped.  The runner hands it
// to AddressSanitizer and UndefinedBehaviorSanitizer (whose own default is
// 1, the status of a clean refusal), and the valgrind run of
// scripts/memcheck.sh uses it too; a run that ends with it fails the test
// that made it, whatever that test expects.
const int SANITIZER_EXIT_STATUS = 86;

struct run_result {
    std::string out;
    std::string err;
    int status;    // exit status, or 128 + signal
    long peak_kib; // the child's peak resident memory, in KiB
};

// How one run is set up; the defaults are a pipe on each standard stream
// and nothing on standard input.
struct run_options {
    // Fed on standard input, as far as the pipe takes it at each moment.
    std::string stdin_bytes;
    // Opened as standard output instead of a pipe ("-" leaves standard
    // output closed).
    const char *stdout_path = nullptr;
    // When not 0, the child's limit of virtual memory in bytes (ulimit -v),
    // set before it execs.
    unsigned long long address_space = 0;
    // When set, called once when the first byte of standard output has
    // come, before any more of it is read: the child has then made every
    // check it makes before writing, and waits on a full pipe at the most.
    std::function<void()> when_output_begins;
};

// The path of the built fitsconv.
std::string fitsconv_path();

// Runs the built fitsconv with args.  When the environment holds
// FITSCONV_TEST_WRAPPER (a command and its arguments, separated by blanks,
// such as a valgrind command line), the binary runs under it.
run_result run_fitsconv(const std::vector<std::string> &args, const run_options &options);
run_result run_fitsconv(const std::vector<std::string> &args,
                        const std::string &stdin_bytes = "",
                        const char *stdout_path = nullptr,
                        unsigned long long address_space = 0);

// Whether this build has AddressSanitizer (or ThreadSanitizer, which does
// the same), which reserves terabytes of
// address space at start-up (so no limit of virtual memory lets the program
// start) and reports a failed allocation itself instead of letting
// operator new fail.
bool built_with_address_sanitizer();

// What fitsconv writes on standard error, shared by the process tests.
inline const std::string USAGE =
    "usage: fitsconv [-image N] [-noraw] [-scanmax] [-printmax] [-min f] [-max f] [FITSfile | RED GREEN BLUE]";
inline const std::string SCANNING = "fitsconv: Scanning file for scaling parameters";
inline const std::string WRITING_PGM = "fitsconv: writing PGM file";
inline const std::string WRITING_PPM = "fitsconv: writing PPM file";
inline const std::string HEADER_ERROR = "fitsconv: error reading header";
inline const std::string READ_ERROR = "fitsconv: EOF / read error";

// How a process case hands its fixture to fitsconv.
enum input_mode {
    BY_NAME,  // a temporary file: its path replaces every argument "FILE", or
              // goes last when there is none
    ON_STDIN, // the bytes on standard input
    NO_INPUT, // nothing: the arguments name whatever is read
};

// One run of fitsconv on a fixture and everything it must show: exit
// status, standard output byte for byte, the lines of standard error.
struct process_case {
    const char *name;
    std::string file;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::vector<std::string> err;
    input_mode input = BY_NAME;
    const char *stdout_path = nullptr; // as for run_options
};
run_result run_process_case(const process_case &c);
// Runs each case and checks its status, standard output and standard error.
void check_process_cases(const process_case *cases, size_t count);
template <size_t N> void check_process_cases(const process_case (&cases)[N])
{
    check_process_cases(cases, N);
}

// Sets an environment variable for the runs of one scope (fitsconv
// inherits the environment), and puts back what it was.
struct scoped_env {
    std::string name;
    bool had;
    std::string before;
    scoped_env(const std::string &n, const std::string &value);
    ~scoped_env();
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;
};

// Whether a line of fitsconv's standard error is one of its progress or
// warning messages ("fitsconv: writing PGM file", ...) rather than an error.
bool is_progress_line(const std::string &line);

#endif
