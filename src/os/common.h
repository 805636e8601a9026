// What os/common.cpp gives both platforms: the batch's interruption state, which each
// platform's interruption handler reads and sets, and the calling thread's worker slot.
#pragma once

#include "os/os.h"

#include <atomic>
#include <cstddef>

// A batch is running: the first interruption is recorded in `batch_interruption` (on POSIX the
// signal's number, on Windows the console event's number plus one) and the main thread woken,
// instead of the run ending at once.
extern std::atomic<bool> batch_running;
extern std::atomic<int> batch_interruption;

// The calling thread's slot among the unfinished outputs that an interruption removes: 0 for
// the main thread (a one-file run), 1 to max_batch_workers for the workers of a batch.
extern thread_local std::size_t worker_slot;

// Makes the way that `signal_progress` and an interruption wake the main thread of a batch (a
// pipe on POSIX, an event on Windows); the platform's part of begin_batch.
void prepare_progress_wakeup();
