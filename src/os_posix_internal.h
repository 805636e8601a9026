// What the two POSIX files share: the state that an interruption reads, and the holding of
// interruptions while an output changes hands.
#pragma once

#include <atomic>
#include <csignal>
#include <string>

#include <sys/types.h>
#include <unistd.h>

// What an interruption must undo: the unfinished new file, named `unfinished_name` in the
// folder `unfinished_directory`, or a target written in place (`unfinished_descriptor`), which
// is emptied. Set before the file can hold anything, cleared once it is in place or gone; read
// by the signal handler, so lock-free atomics only. An unnamed new file needs nothing: it goes
// with the process.
extern std::atomic<int> unfinished_directory;
extern std::atomic<const char*> unfinished_name;
extern std::atomic<int> unfinished_descriptor;

// The process's file-creation mask, read once at start-up.
extern mode_t creation_mask;

// Holds off interruptions while an output changes hands, so that a handler never sees half of
// it: from its making until `release` or its end, whichever comes first, so that no early
// return can leave them held.
struct HeldInterruptions {
    HeldInterruptions();
    ~HeldInterruptions();
    HeldInterruptions(const HeldInterruptions&) = delete;
    HeldInterruptions& operator=(const HeldInterruptions&) = delete;
    void release();

    sigset_t previous;
    bool held = false; // when blocking failed, `previous` was never filled and must not be restored
};

// From now on an interruption no longer ends the run: the output is in place. Call with
// interruptions held; one that arrived meanwhile is dropped.
void ignore_interruptions();

// Empties the file open at `descriptor`, as far as that can be done: it runs on the way out of
// a failure that is already being reported, or in a signal handler (ftruncate is safe there).
inline void empty_file(int descriptor)
{
    if (ftruncate(descriptor, 0) != 0) {
        return; // nothing more can be done; the run's status tells the failure
    }
}

// Whether a failed lookup means that nothing is there.
bool is_absent(int error);

// A name for a new file that no other run picks.
std::string fresh_name();
