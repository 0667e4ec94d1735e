// Ostrel: the small image library behind fitsconv.
//
// It gives a command-line image tool the common services it needs: its own
// options (-quiet, -version, -help), keyword matching for the tool's options,
// diagnostics on standard error, opening and closing streams, a row-addressed
// array of pixels, a PGM/PPM writer and a PNG writer.
//
// Contract shared by every function: a failure is never returned.  A function
// that cannot do its job prints one line "<prog>: <text>" on standard error
// and ends the process with exit status 1 (pm_error).  Only pm_message and
// the fatal calls write to standard error; standard output carries only what
// the tool itself writes there.
#ifndef OSTREL_IMAGELIB_H
#define OSTREL_IMAGELIB_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One pixel: red, green, blue.  A gray pixel keeps its value in the third
// field and has 0 in the first two.
struct pixel {
    uint32_t r;
    uint32_t g;
    uint32_t b;
};

// rows row pointers, each to cols pixels.
typedef pixel **pixel_array;

// Output format codes: the two characters of the plain-form magic number,
// first character high.  The raw form of the same image is P5 / P6.
const int PGM_FORMAT = 0x5032; // "P2"
const int PPM_FORMAT = 0x5033; // "P3"

const uint32_t PNM_MAXVAL_LIMIT = 65535;

// --- start-up and diagnostics ---------------------------------------------

// Describes the tool for -version and -help.  Call it before pnm_init;
// the strings must live for the whole run.  option_help holds one line per
// option, each ending in a newline.
void pm_set_program_info(const char *version, const char *usage,
                         const char *option_help);

// Records the program name (base name of argv[0]) and removes the library's
// own options from the argument vector, lowering *argc: -quiet (no more
// pm_message lines), -version and -help (print and exit 0).  Each must be
// spelled in full, with one dash or two.  Also makes sure descriptors 0, 1
// and 2 are open, so that a file opened later never lands on one of them,
// and makes memory that operator new cannot find (a container that grows,
// say) end the run with "out of memory", as every other allocation does.
void pnm_init(int *argc, char **argv);

// The program name used as the prefix of every diagnostic line.
const char *pm_progname();

// "<prog>: <text>\n" on standard error, unless -quiet was given.  The line
// is always one line: control characters in the text are shown as '?'.
void pm_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "<prog>: <text>\n" on standard error, then exit status 1.
[[noreturn]] void pm_error(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));

// "usage: <prog> <usage>\n" on standard error, then exit status 1.
[[noreturn]] void pm_usage(const char *usage);

// Work done on a thread of the tool's own, for a calling thread that
// handles every diagnostic in order: while on (for the thread that calls
// it), pm_error and pm_message write nothing and end nothing but throw
// pm_failure, which the thread's own loop catches.  The work is then done
// again on the calling thread, where the same line is written and the run
// ends as it would without threads.
struct pm_failure {};
void pm_capture_failures(int on);

// --- progress ---------------------------------------------------------------

// A line on standard error that tells how far long work has come: shown
// only when standard error is a terminal and -quiet was not given, once the
// run has taken more than a second (FITSCONV_PROGRESS_DELAY, in seconds,
// sets another delay, for the tests), and updated in place with a carriage
// return.  Every diagnostic line erases it first; pm_progress_end erases it
// too.  Where it is not shown, each call only tests a flag.
//
// Starts a stretch of work of total units ("fitsconv: writing: 120 of 4096
// rows, 2000 rows/s"); what names the work and unit its units.
void pm_progress_start(const char *what, const char *unit, uint64_t total);
// done units of the work are done.  The clock is read here: call it per
// band of rows or chunk of bytes, not per row.
void pm_progress_update(uint64_t done);
// The work is over (or left early): the line is erased.
void pm_progress_end();

// --- options ----------------------------------------------------------------

// Nonzero when arg is an accepted abbreviation of keyword (which includes
// its one dash): arg may start with one dash or two, must be a prefix of the
// keyword and must hold at least least_length characters counted with one
// dash.  Case matters.
int pm_keymatch(const char *arg, const char *keyword, int least_length);

// Prefix scans in the manner of sscanf's "%d" and "%lf": leading white space
// is skipped, a sign is accepted, and whatever follows the number is ignored.
// Return 1 and store the value when a number stands at the start, else 0.
// pm_scan_int refuses a value that does not fit 32 bits.  pm_scan_double
// also reads a Fortran 'D' exponent (1.5D+03 is 1500).
int pm_scan_int(const char *text, int *value);
int pm_scan_double(const char *text, double *value);
// The length of the decimal number at the start of text (after any
// spaces: a sign, digits with an optional point, an optional E or D
// exponent), counting the spaces, or 0 when text starts with none.
size_t pm_number_length(const char *text);

// --- streams ----------------------------------------------------------------

// Opens name for binary reading at offset 0; "-" is standard input.  A file
// that cannot be opened (or is a directory) ends the run.  Input that begins
// with the gzip signature (1F 8B) or the bzip2 one ("BZh" and a digit 1 to
// 9) is decompressed as it is read: the stream gives the decompressed bytes,
// in fixed memory, and is not seekable.  Such a stream that ends early ends
// like a short file (pm_finish_input then refuses it); compressed data that
// is corrupt ends the run with "error reading compressed input: <reason>".
// Input that begins with the signature of xz, zstd or compress data ends the
// run with "input is compressed with <kind>; decompress it first".
FILE *pm_openr(const char *name);

// Reads a decompressing stream (see pm_openr) to its end and drops what it
// reads, so that the compressed data has been checked whole, check values
// included, before what was read from it is trusted: a fault ends the run
// as a read of it would, and data that ends inside a gzip member or a
// bzip2 stream (without the trailer or end-of-stream marker that checks it,
// even when every byte read came) ends it with "error reading compressed
// input: unexpected end of data".  A plain stream is left as it is.  Cheap
// once done: a stream read to its end gives nothing more.
void pm_finish_input(FILE *stream);

// Closes a stream.  For standard output it first flushes and checks for
// write errors: output that could not be written ends the run.
void pm_close(FILE *stream);

// --- pixel arrays ------------------------------------------------------------

// A cols x rows array of elements of elem_size bytes, as row pointers into
// one contiguous block.  The contents start as zero bytes.  A size that
// overflows or memory that cannot be had ends the run with "out of memory".
void **pm_allocarray(int cols, int rows, int elem_size);
// The size check of pm_allocarray on its own: ends the run with the same
// error for a size that could never be allocated (negative, or a byte count
// past what the machine can address), and returns otherwise.
void pm_check_array_size(int cols, int rows, int elem_size);
void pm_freearray(void **array, int rows);

// --- writer -------------------------------------------------------------------

// Writes a PGM (format PGM_FORMAT, from the third field of each pixel) or a
// PPM image (PPM_FORMAT).  plain nonzero: the plain (text) form P2/P3, no
// line longer than 70 characters; zero: the raw form P5/P6, one byte per
// sample when maxval < 256, else two bytes, most significant first.  A
// maxval of 0 is written as 1; a maxval above 65535 ends the run.  A failed
// write ends the run.
void pnm_writepnm(FILE *out, pixel **pixels, int cols, int rows,
                  uint32_t maxval, int format, int plain);

// The rows pnm_writepnmrow writes, put into memory instead, so that rows
// can be made on several threads at once and written in order by one:
// pnm_encoded_row_most is the most bytes a row of these takes (0 for a
// size past what memory can hold), pnm_encodepnmrow puts one row at out
// and returns its bytes, and pnm_writeencoded writes them (a failed write
// ends the run).  The bytes are exactly those pnm_writepnmrow writes.
// pnm_encodepnmrow shares no state between threads and, on good
// arguments, never fails; call pnm_prepare_encoding with the image's size
// first, from one thread, before any other thread encodes.
size_t pnm_encoded_row_most(int cols, uint32_t maxval, int format, int plain);
void pnm_prepare_encoding(int cols, int rows, uint32_t maxval, int format, int plain);
size_t pnm_encodepnmrow(const pixel *row, int cols, uint32_t maxval, int format,
                        int plain, unsigned char *out);
void pnm_writeencoded(FILE *out, const unsigned char *bytes, size_t n);

// The same image written a row at a time, in no more memory than a row:
// pnm_writepnminit writes the header, then pnm_writepnmrow is called once
// for each of the rows, top to bottom, with the same cols, maxval, format
// and plain.  Together they write exactly the bytes of pnm_writepnm.
void pnm_writepnminit(FILE *out, int cols, int rows, uint32_t maxval,
                      int format, int plain);
void pnm_writepnmrow(FILE *out, const pixel *row, int cols, uint32_t maxval,
                     int format, int plain);

// --- PNG writer ---------------------------------------------------------------

// The same images as PNG, a row at a time (gray for PGM_FORMAT, RGB for
// PPM_FORMAT): pnm_writepnginit writes the signature and the image header,
// pnm_writepngrow is called once for each of the rows, top to bottom, and
// pnm_writepngend ends the image.  Every call of one image takes the same
// cols, maxval and format.  The samples are those a PGM/PPM of this maxval
// would carry (at most maxval; a maxval of 0 counts as 1, as there), and
// each is written as pnm_png_sample gives it, at the depth pnm_png_depth
// gives.  Memory is a few rows.  A maxval above 65535 or a failed write ends
// the run, as do faults of the encoder ("error writing PNG: ...").
// A program that links this writer from the static library links libpng
// too (-lpng).
void pnm_writepnginit(FILE *out, int cols, int rows, uint32_t maxval, int format);
void pnm_writepngrow(FILE *out, const pixel *row, int cols, uint32_t maxval, int format);
void pnm_writepngend(FILE *out);

// The PNG bit depth for samples of 0..maxval: 8 when maxval is at most 255
// (0 too), else 16.
int pnm_png_depth(uint32_t maxval);

// A sample s of 0..maxval at its PNG depth d: s * (2^d - 1) / M rounded to
// the nearest integer, halves up, in exact integer arithmetic, where M is
// maxval and a maxval of 0 counts as 1.  So maxval 255 and 65535 keep every
// sample as it is, and maxval 1 gives 0 or the top.  s must be at most M.
uint32_t pnm_png_sample(uint32_t s, uint32_t maxval);

#endif
