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

static void work_on_parts(part_board *board, int worker)
{
    const part_work *work = board->work;
    pm_capture_failures(1);
    std::unique_lock<std::mutex> hold(board->lock);
    for (;;) {
        // A part may begin once its slot is free: the parts in the slots
        // are never more than slots ahead of the part taken next.
        while (!board->stop && board->next < work->parts &&
               board->next >= board->taken + (uint64_t)work->slots)
            board->freed.wait(hold);
        if (board->stop || board->next >= work->parts)
            break;
        const uint64_t part = board->next++;
        const int slot = (int)(part % (uint64_t)work->slots);
        board->state[slot] = SLOT_MAKING;
        board->part_in[slot] = part;
        hold.unlock();
        int failed = 0;
        try {
            work->make(work->context, part, worker, slot);
        } catch (const pm_failure &) {
            failed = 1;
        }
        hold.lock();
        board->state[slot] = failed ? SLOT_FAILED : SLOT_MADE;
        board->made.notify_all();
    }
    hold.unlock();
    pm_capture_failures(0);
}

void run_parts(const part_work *work)
{
    if (work->parts == 0)
        return;
    part_board board;
    board.work = work;
    board.next = 0;
    board.taken = 0;
    board.stop = 0;
    board.state.assign((size_t)work->slots, SLOT_FREE);
    board.part_in.assign((size_t)work->slots, 0);
    std::vector<std::thread> threads;
    try {
        for (int w = 0; w < work->workers; w++)
            threads.emplace_back(work_on_parts, &board, w);
    } catch (const std::system_error &) {
        // Threads the system will not give: those started do the work.
        if (threads.empty())
            board.stop = 1;
    }

    uint64_t part = 0;
    std::unique_lock<std::mutex> hold(board.lock);
    for (; part < work->parts && !board.stop; part++) {
        const int slot = (int)(part % (uint64_t)work->slots);
        while (board.part_in[slot] != part ||
               (board.state[slot] != SLOT_MADE && board.state[slot] != SLOT_FAILED))
            board.made.wait(hold);
        if (board.state[slot] == SLOT_FAILED) {
            board.stop = 1;
            break;
        }
        hold.unlock();
        work->take(work->context, part, slot);
        hold.lock();
        board.state[slot] = SLOT_FREE;
        board.taken++;
        board.freed.notify_all();
    }
    board.freed.notify_all();
    hold.unlock();
    for (std::thread &t : threads)
        t.join();
    // After a failure the rest is done here, where a failure ends the run.
    if (part < work->parts && work->before_rest != nullptr)
        work->before_rest(work->context);
    for (; part < work->parts; part++) {
        work->make(work->context, part, CALLING_THREAD, 0);
        work->take(work->context, part, 0);
    }
}
