// Work cut into parts and done on every core: worker threads make the
// parts, out of order and several at once, while the calling thread takes
// each in order (writes it, merges it), so the result is the one a single
// thread gives.  The calling thread is one of the workers: while the next
// part to take is not made, it makes another.  Only the calling thread writes to standard output or
// standard error.
//
// A part that fails on a worker (its pm_error, or any diagnostic, is
// caught there: see pm_capture_failures) stops the workers.  Then either
// the calling thread makes that part and every one after it itself, on the
// path a single-threaded run takes, so that the first failure in part
// order is the one reported, with its own message, and nothing is written
// after it; or, for work that may start again (a pass that writes
// nothing), run_parts gives up and the caller makes the whole of it again
// on one thread.
#ifndef CONVERTER_PARTS_H
#define CONVERTER_PARTS_H

#include <cstdint>

// The most threads a run may be given.
const int MOST_THREADS = 1024;

// The threads a run uses: -threads, else FITSCONV_THREADS, else the cores
// the process may run on.  Set once as the command line is read.
void set_run_threads(int threads);
int run_threads();

// The cores the process may run on (sched_getaffinity), at least 1 and at
// most MOST_THREADS.
int usable_cores();

// The bytes of samples in one part of threaded work (256 KiB), read once
// from FITSCONV_BAND_BYTES when set, so that the tests reach many parts
// with small images; at least 16.
uint64_t threaded_part_bytes();

// The worker number of the calling thread when it makes a part itself.
const int CALLING_THREAD = -1;

struct part_work {
    uint64_t parts;
    int workers;  // threads making parts, the calling thread the last of
                  // them (worker workers - 1), at least 1
    int slots;    // parts made and not yet taken at most, at least workers
    void *context;
    // Makes part into slot (from 0 to slots - 1), on worker (from 0 to
    // workers - 1, or CALLING_THREAD).  On a worker it must not touch
    // state another worker may touch, and its diagnostics are caught.
    void (*make)(void *context, uint64_t part, int worker, int slot);
    // Takes part from slot, on the calling thread, in part order.
    void (*take)(void *context, uint64_t part, int slot);
    // After a failed part: 0, the calling thread makes the rest; 1,
    // run_parts gives up once the workers have stopped.
    int give_up_on_failure;
};

// Makes and takes every part and returns 1; or, with give_up_on_failure,
// returns 0 after a failed part, the parts after the last one taken being
// made or not, and folded anywhere but a slot's result or not.
int run_parts(const part_work *work);

#endif
