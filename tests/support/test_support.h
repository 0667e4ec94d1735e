// Helpers shared by the tests: FITS bytes built in the test, streams over
// bytes, temporary files, and running the built fitsconv as a process.
#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <cstdio>
#include <string>
#include <vector>

// One 80-character card: text padded with blanks.
std::string fits_card(const std::string &text);
// "KEY     = value" as a card (value right-aligned to column 30 as usual).
std::string fits_card(const std::string &key, const std::string &value);
// Cards, then an END card, padded with blanks to whole 2880-byte blocks.
std::string header_bytes(const std::vector<std::string> &cards);
// A header for an image: SIMPLE, BITPIX, NAXIS and the axes, then extra.
std::string image_header(int bitpix, const std::vector<int> &axes,
                         const std::vector<std::string> &extra = {});
// An extension header: XTENSION (the value as written, quotes included),
// BITPIX, NAXIS and the axes, PCOUNT, GCOUNT, then extra.
std::string extension_header(const std::string &xtension, int bitpix,
                             const std::vector<int> &axes,
                             const std::vector<std::string> &extra = {},
                             long long pcount = 0, long long gcount = 1);
// One gzip member holding data, made by zlib (level 0 stores it).
std::string gzip_member(const std::string &data, int level = 6);
// One gzip member holding head and then zeros zero bytes, compressed as a
// stream: a few hundred kilobytes per gigabyte of zeros, made without
// holding them.
std::string gzip_member_then_zeros(const std::string &head, unsigned long long zeros);
// One bzip2 stream holding data, made by libbz2 with the given block size
// (1 to 9, in hundreds of kilobytes).
std::string bzip2_stream(const std::string &data, int block_size = 9);
// A whole image file: image_header, then the samples padded to a block.
std::string fits_image(int bitpix, const std::vector<int> &axes,
                       const std::vector<double> &values,
                       const std::vector<std::string> &extra = {});
// Samples encoded big-endian for a bitpix.
std::string encode_samples(int bitpix, const std::vector<double> &values);
// Zero bytes up to the next 2880-byte boundary.
std::string pad_block(const std::string &data);

// A read stream over the bytes (a temporary file, rewound).
FILE *stream_from_bytes(const std::string &bytes);

// A file in a temporary folder made for this test program; returns its path.
std::string write_temp_file(const std::string &name, const std::string &bytes);
// The folder: made on first use, removed with everything in it when the
// test program exits.
std::string temp_dir();

// The exit status of a child that a sanitizer stopped.  The tests hand it to
// AddressSanitizer and UndefinedBehaviorSanitizer (whose own default is 1,
// the status of a clean refusal), so a sanitizer report can never pass for
// an expected failure; the valgrind run of scripts/memcheck.sh uses it too.
const int SANITIZER_EXIT_STATUS = 86;

struct run_result {
    std::string out;
    std::string err;
    int status;    // exit status, or 128 + signal
    long peak_kib; // the child's peak resident memory, in KiB
};

// The path of the built fitsconv.
std::string fitsconv_path();

// Runs the built fitsconv with args, feeding stdin_bytes on its standard
// input.  stdout_path, when given, is opened as its standard output instead
// of a pipe ("-" leaves standard output closed).  address_space, when not 0,
// is the child's limit of virtual memory in bytes (ulimit -v), set before
// it execs.  When the environment holds FITSCONV_TEST_WRAPPER (a command and
// its arguments, separated by blanks, such as a valgrind command line), the
// binary runs under it.
run_result run_fitsconv(const std::vector<std::string> &args,
                        const std::string &stdin_bytes = "",
                        const char *stdout_path = nullptr,
                        unsigned long long address_space = 0);

// Whether this build has AddressSanitizer, which reserves terabytes of
// address space at start-up (so no limit of virtual memory lets the program
// start) and reports a failed allocation itself instead of letting
// operator new fail.
bool built_with_address_sanitizer();

// What fitsconv writes on standard error, shared by the process tests.
inline const std::string USAGE =
    "usage: fitsconv [-image N] [-noraw] [-scanmax] [-printmax] [-min f] [-max f] [FITSfile]";
inline const std::string SCANNING = "fitsconv: Scanning file for scaling parameters";
inline const std::string WRITING_PGM = "fitsconv: writing PGM file";
inline const std::string WRITING_PPM = "fitsconv: writing PPM file";
inline const std::string STDIN_WARNING = "fitsconv: warning: cannot scan max and read from stdin";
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
    const char *stdout_path = nullptr; // as for run_fitsconv
};
run_result run_process_case(const process_case &c);
// Runs each case and checks its status, standard output and standard error.
void check_process_cases(const process_case *cases, size_t count);
template <size_t N> void check_process_cases(const process_case (&cases)[N])
{
    check_process_cases(cases, N);
}

// A 3 x 2 cube of three 8-bit planes, range 0..255 in the header, with a
// distinct value in every cell (10 + i, 20 + i, 30 + i): catches flipped
// rows and swapped colours.
std::string color_cube_fits();

// The lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string &text);

// Whether a line of fitsconv's standard error is one of its progress or
// warning messages ("fitsconv: writing PGM file", ...) rather than an error.
bool is_progress_line(const std::string &line);

#endif
