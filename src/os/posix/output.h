// What the three POSIX output files share: the small steps on a target that every way of
// checking, writing and committing an output takes, always relative to the folder held open.
#pragma once

#include "os/os.h"
#include "os/posix/internal.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr mode_t new_file_mode = S_IRUSR | S_IWUSR; // its owner alone, until the commit
constexpr mode_t group_bits = S_IRWXG;

// The input that the output was checked against: a file found at the target when the output is
// put in place must not be it either.
extern thread_local FileIdentity checked_input;

inline void close_handle(std::intptr_t& handle)
{
    if (handle >= 0) {
        close(static_cast<int>(handle));
        handle = -1;
    }
}

inline void release_target(OutputTarget& target)
{
    close_handle(target.directory);
    close_handle(target.existing);
}

inline int folder_of(const OutputTarget& target)
{
    return static_cast<int>(target.directory);
}

// Whether `status` describes the file that the target's name held when it was checked.
inline bool is_target(const struct stat& status, const OutputTarget& target)
{
    return same_file(identity_of(status), {target.device, target.index});
}

inline bool is_input(const struct stat& status, const InputFile& input)
{
    return same_file(identity_of(status), {input.device, input.index});
}

// The user the run acts as, which never changes while it runs.
inline uid_t caller()
{
    return effective_user();
}

// Whether the file at `status` is what the standard output writes to: a pipe or a file.
inline bool is_standard_output(const struct stat& status, const struct stat& standard_output)
{
    return (S_ISREG(standard_output.st_mode) || S_ISFIFO(standard_output.st_mode)) &&
           same_file(standard_output, status);
}

// Whether the regular file open at `descriptor` may be replaced: empty, or a WAVE file.
bool begins_replaceably(int descriptor, int& error);

// Fails the output with `error`, after taking away whatever of it was made.
OutputStep fail_with(OutputFile& output, int error);
