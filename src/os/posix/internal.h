// What the POSIX files share: the state that an interruption reads, and the holding of
// interruptions while an output changes hands.
#pragma once

#include "os/os.h"
#include "core/trust.h"
#include "os/common.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// What an interruption must undo: the unfinished new file, named `name` in the folder
// `directory`, or a target written in place (`descriptor`), which is emptied. Read by the
// signal handler, so lock-free atomics only, and only through the functions below. An unnamed
// new file needs nothing: it goes with the process.
struct UnfinishedOutput {
    std::atomic<int> directory{-1};
    std::atomic<const char*> name{nullptr};
    std::atomic<int> descriptor{-1};
};

// One for each thread that converts: slot 0 is the main thread's (a one-file run), the workers
// of a batch take the others (worker_slot, os/common.h). The handler walks them all.
extern UnfinishedOutput unfinished_outputs[max_batch_workers + 1];

// The calling thread's record of its unfinished output. The one rule for it: the record never
// names what is not this run's unfinished file, and never misses one that is. Held
// interruptions keep the handler off this thread only; in a batch another thread's handler may
// read the record at any moment. So a file is remembered before anything is written to it; a
// descriptor is forgotten before it is closed (its number may at once be another file's); a
// name is forgotten after it is renamed into place or removed (removing a name that is gone
// again does no harm, while a file forgotten too early would outlive an interruption); the
// folder that the name is in stays open while the name is remembered, and the name's text
// stays where it was.
void remember_new_file(int folder, const char* name);
void remember_in_place(int descriptor);
void forget_in_place();
void forget_new_file();

// How an interruption during a batch (os/common.h) wakes the main thread.
extern int progress_pipe[2];

// Wakes the thread that waits for progress; safe in a signal handler.
void wake_progress_waiter();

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
// interruptions held by `held`, which then stay held where that is enough; one that arrived
// meanwhile is dropped.
void ignore_interruptions(HeldInterruptions& held);

// Empties the file open at `descriptor`, as far as that can be done: it runs on the way out of
// a failure that is already being reported, or in a signal handler (ftruncate is safe there).
inline void empty_file(int descriptor)
{
    if (ftruncate(descriptor, 0) != 0) {
        return; // nothing more can be done; the run's status tells the failure
    }
}

// Tells one file from every other one: its device and its number there.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
};

inline FileIdentity identity_of(const struct stat& status)
{
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

inline bool same_file(const FileIdentity& one, const FileIdentity& other)
{
    return one.device == other.device && one.index == other.index;
}

inline bool same_file(const struct stat& one, const struct stat& other)
{
    return same_file(identity_of(one), identity_of(other));
}

// Whether `group` is known to have no member but `owner`: no name listed in /etc/group but the
// owner's, and no user of /etc/passwd but the owner with it as the primary group. Read from
// those files once (the static program has no NSS); false wherever they cannot tell for sure:
// either unreadable, the group not listed, NIS lines in them, or /etc/nsswitch.conf naming a
// source for users or groups other than files and systemd.
bool is_private_group(uid_t owner, gid_t group);

// What the trust rules know of a folder (trust.h): its mode, its owner and, where only
// its group may write it, whether that group is its owner's alone.
inline FolderFacts folder_facts(const struct stat& status)
{
    const bool group_alone = (status.st_mode & (S_IWGRP | S_IWOTH)) == S_IWGRP;
    return {static_cast<std::uint32_t>(status.st_mode), static_cast<std::uint32_t>(status.st_uid),
            group_alone && is_private_group(status.st_uid, status.st_gid), static_cast<std::uint32_t>(status.st_gid)};
}

// What an input opened as a file keeps of `status` for its output and for --rm.
void note_input_times(InputFile& input, const struct stat& status);

// Takes over `descriptor`, an input opened and examined as `status`, reached by `way`: its
// identity, its owner and group, and for a regular file the bits a new output may have, never
// more open than the input where it stands (the folders on its way may close it).
inline void take_opened_input(InputFile& input, int descriptor, const struct stat& status, const WayClosure& way)
{
    input.handle = descriptor;
    input.device = static_cast<std::uint64_t>(status.st_dev);
    input.index = static_cast<std::uint64_t>(status.st_ino);
    input.owner = static_cast<std::uint32_t>(status.st_uid);
    input.group = static_cast<std::uint32_t>(status.st_gid);
    if (S_ISREG(status.st_mode)) {
        input.permissions =
            reachable_input_mode(static_cast<std::uint32_t>(status.st_mode & 0777), input.group, way);
        note_input_times(input, status);
    }
}

// Whether a failed lookup means that nothing is there.
bool is_absent(int error);

// Whether a failed fchmod (or, `owner`, fchown) says that the file system keeps modes or
// owners of its own, as a FAT card does, rather than that this file may not have them: the
// output then keeps what that file system gives it, and its samples stand.
inline bool file_system_sets_no_modes(int error, bool owner = false)
{
    return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || (!owner && error == EPERM);
}

// A name for a new file that no other run picks.
std::string fresh_name();

// What the terminal at `descriptor` takes, by its locale's codeset; `not_terminal` where it is
// none. The one rule for the standard output and standard error alike.
StandardOutput terminal_kind(int descriptor);

// open(), again where a signal broke it off.
inline int open_retrying(const char* path, int flags, mode_t mode = 0)
{
    int descriptor;
    do {
        descriptor = open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// openat(), again where a signal broke it off.
inline int retrying_openat(int folder, const char* name, int flags, mode_t mode = 0)
{
    int descriptor;
    do {
        descriptor = openat(folder, name, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// pread(), pwrite() and write(), again where a signal broke them off; errno kept on a failure.
inline ssize_t pread_retrying(int descriptor, std::uint8_t* into, std::size_t count, std::uint64_t offset)
{
    ssize_t now;
    do {
        now = pread(descriptor, into, count, static_cast<off_t>(offset));
    } while (now < 0 && errno == EINTR);
    return now;
}

inline ssize_t pwrite_retrying(int descriptor, const std::uint8_t* bytes, std::size_t count, std::uint64_t offset)
{
    ssize_t now;
    do {
        now = pwrite(descriptor, bytes, count, static_cast<off_t>(offset));
    } while (now < 0 && errno == EINTR);
    return now;
}

inline ssize_t write_retrying(int descriptor, const std::uint8_t* bytes, std::size_t count)
{
    ssize_t now;
    do {
        now = write(descriptor, bytes, count);
    } while (now < 0 && errno == EINTR);
    return now;
}

// What a write of the output gave, for write_until_done: how many bytes went, or -1 with the
// output's error set (EIO where none went).
inline std::int64_t written_or_failed(OutputFile& output, ssize_t written)
{
    if (written <= 0) {
        output.error = static_cast<SystemError>(written < 0 ? errno : EIO);
        return -1;
    }
    return written;
}

// A path as the system takes it, with the name shown for it in lines and messages.
Path native_path(std::string native);

// The caller's effective user, which a run never changes: learnt once, not for every file of
// a batch.
inline uid_t effective_user()
{
    static const uid_t user = geteuid();
    return user;
}

// A time as struct stat and the time calls give it.
inline FileTime file_time_of(const struct timespec& time)
{
    return {static_cast<std::int64_t>(time.tv_sec), static_cast<std::uint32_t>(time.tv_nsec)};
}

// A file's modification time, as `status` gives it.
FileTime modified_time_of(const struct stat& status);


// Gives the output open at `descriptor` the times that it keeps, if it keeps them. A file system
// that takes no times, or a file written in place that belongs to another user, keeps the
// times it has: no run fails for that.
void give_kept_times(int descriptor, const OutputFile& output);

// Gives the output just renamed to `name` in `folder` its kept times again where the rename
// took them (FAT through FUSE dates a renamed file now), provided `name` is still `new_file`.
void keep_times_through_rename(int folder, const char* name, const struct stat& new_file, const OutputFile& output);

// Writes the folder of a committed output to the device where the output is `durable`; 0 or
// why not, and the output is then no longer `durable`: in place, but its input must stay.
int make_name_durable(const OutputFile& output);
