// Parts made on worker threads and taken in order on the calling thread.
#include "parts.h"

#include "held_bytes.h"
#include "imagelib.h"

#include <condition_variable>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

static int threads_of_run = 1;

void set_run_threads(int threads)
{
    threads_of_run = threads;
}

int run_threads()
{
    return threads_of_run;
}

uint64_t threaded_part_bytes()
{
    static uint64_t bytes = 0;
    if (bytes == 0) {
        bytes = bytes_from_environment("FITSCONV_BAND_BYTES", (uint64_t)1 << 18);
        if (bytes < 16)
            bytes = 16;
    }
    return bytes;
}

int usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int n = CPU_COUNT(&set);
    return n < 1 ? 1 : n > MOST_THREADS ? MOST_THREADS : n;
}

enum slot_state { SLOT_FREE, SLOT_MAKING, SLOT_MADE, SLOT_FAILED };

// What the threads share, under lock.
struct part_board {
    const part_work *work;
    std::mutex lock;
    std::condition_variable made;  // a part was made or failed
    std::condition_variable freed; // a slot was freed, or the work stopped
    uint64_t next;                 // the next part to hand out
    uint64_t taken;                // parts taken so far
    int stop;
    std::vector<slot_state> state;
    std::vector<uint64_t> part_in; // the part each slot holds
};

// Under the lock: hands out the next part, when one may begin (its slot is
// free: the parts in the slots are never more than slots ahead of the part
// taken next).
static int begin_part(part_board *board, uint64_t *part, int *slot)
{
    const part_work *work = board->work;
    if (board->stop || board->next >= work->parts ||
        board->next >= board->taken + (uint64_t)work->slots)
        return 0;
    *part = board->next++;
    *slot = (int)(*part % (uint64_t)work->slots);
    board->state[(size_t)*slot] = SLOT_MAKING;
    board->part_in[(size_t)*slot] = *part;
    return 1;
}

// Makes part into slot outside the lock, its diagnostics caught, and
// marks it made or failed.
static void make_part(part_board *board, std::unique_lock<std::mutex> &hold, uint64_t part,
                      int slot, int worker)
{
    const part_work *work = board->work;
    hold.unlock();
    int failed = 0;
    pm_capture_failures(1);
    try {
        work->make(work->context, part, worker, slot);
    } catch (const pm_failure &) {
        failed = 1;
    }
    pm_capture_failures(0);
    hold.lock();
    board->state[(size_t)slot] = failed ? SLOT_FAILED : SLOT_MADE;
    board->made.notify_all();
}

static void work_on_parts(part_board *board, int worker)
{
    std::unique_lock<std::mutex> hold(board->lock);
    for (;;) {
        uint64_t part;
        int slot;
        if (begin_part(board, &part, &slot)) {
            make_part(board, hold, part, slot, worker);
            continue;
        }
        if (board->stop || board->next >= board->work->parts)
            break;
        board->freed.wait(hold);
    }
}

int run_parts(const part_work *work)
{
    if (work->parts == 0)
        return 1;
    part_board board;
    board.work = work;
    board.next = 0;
    board.taken = 0;
    board.stop = 0;
    board.state.assign((size_t)work->slots, SLOT_FREE);
    board.part_in.assign((size_t)work->slots, 0);
    // The calling thread is the last worker: it makes parts too while the
    // next one to take is not made yet.
    const int caller = work->workers - 1;
    std::vector<std::thread> threads;
    try {
        for (int w = 0; w < caller; w++)
            threads.emplace_back(work_on_parts, &board, w);
    } catch (const std::system_error &) {
        // Threads the system will not give: the calling thread and those
        // started do the work.
    }

    uint64_t part = 0;
    std::unique_lock<std::mutex> hold(board.lock);
    for (; part < work->parts && !board.stop; part++) {
        const int slot = (int)(part % (uint64_t)work->slots);
        while (board.part_in[(size_t)slot] != part ||
               (board.state[(size_t)slot] != SLOT_MADE &&
                board.state[(size_t)slot] != SLOT_FAILED)) {
            uint64_t other;
            int other_slot;
            if (begin_part(&board, &other, &other_slot))
                make_part(&board, hold, other, other_slot, caller);
            else
                board.made.wait(hold);
        }
        if (board.state[(size_t)slot] == SLOT_FAILED) {
            board.stop = 1;
            break;
        }
        hold.unlock();
        work->take(work->context, part, slot);
        hold.lock();
        board.state[(size_t)slot] = SLOT_FREE;
        board.taken++;
        board.freed.notify_all();
    }
    board.stop = 1;
    board.freed.notify_all();
    hold.unlock();
    for (std::thread &t : threads)
        t.join();
    if (part < work->parts && work->give_up_on_failure)
        return 0;
    // After a failure the rest is done here, where a failure ends the run.
    for (; part < work->parts; part++) {
        work->make(work->context, part, CALLING_THREAD, 0);
        work->take(work->context, part, 0);
    }
    return 1;
}
