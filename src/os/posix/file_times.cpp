// The POSIX side of the times that an output keeps from its input, of an output made durable
// and read back past the cache (--verify), and of an input removed once its output is proven
// (--rm).
#include "os/os.h"
#include "os/posix/internal.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#if defined(__APPLE__)
const struct timespec& modified_of(const struct stat& status) { return status.st_mtimespec; }
const struct timespec& accessed_of(const struct stat& status) { return status.st_atimespec; }
const struct timespec& changed_of(const struct stat& status) { return status.st_ctimespec; }
#else
const struct timespec& modified_of(const struct stat& status) { return status.st_mtim; }
const struct timespec& accessed_of(const struct stat& status) { return status.st_atim; }
const struct timespec& changed_of(const struct stat& status) { return status.st_ctim; }
#endif

struct timespec timespec_of(const FileTime& time)
{
    struct timespec converted {};
    converted.tv_sec = static_cast<time_t>(time.seconds);
    converted.tv_nsec = static_cast<long>(time.nanoseconds);
    return converted;
}

// Whether the input open at `descriptor` is as it was when it was opened.
bool unchanged_since_opened(const InputFile& input, const struct stat& now)
{
    return same_file(identity_of(now), {input.device, input.index}) && S_ISREG(now.st_mode) &&
           static_cast<std::uint64_t>(now.st_size) == input.length + input.start &&
           file_time_of(modified_of(now)) == input.times.modified && file_time_of(changed_of(now)) == input.changed;
}

} // namespace

FileTime modified_time_of(const struct stat& status)
{
    return file_time_of(modified_of(status));
}

void note_input_times(InputFile& input, const struct stat& status)
{
    input.times.modified = file_time_of(modified_of(status));
    input.times.accessed = file_time_of(accessed_of(status));
    input.changed = file_time_of(changed_of(status));
}

void give_kept_times(int descriptor, const OutputFile& output)
{
    if (!output.keeps_times) {
        return;
    }
    const struct timespec times[2] = {timespec_of(output.times.accessed), timespec_of(output.times.modified)};
    if (futimens(descriptor, times) != 0) {
        return; // EPERM: another user's file written in place; EINVAL, EOPNOTSUPP: no times kept there
    }
}

void keep_times_through_rename(int folder, const char* name, const struct stat& new_file, const OutputFile& output)
{
    struct stat placed {};
    if (!output.keeps_times || fstatat(folder, name, &placed, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(identity_of(placed), identity_of(new_file)) ||
        carries_time(file_time_of(modified_of(placed)), output.times.modified)) {
        return;
    }
    const struct timespec times[2] = {timespec_of(output.times.accessed), timespec_of(output.times.modified)};
    if (utimensat(folder, name, times, AT_SYMLINK_NOFOLLOW) != 0) {
        return; // as give_kept_times: a file system that takes no times keeps its own
    }
}

int make_name_durable(const OutputFile& output)
{
    if (!output.durable) {
        return 0;
    }
    // The folder is held for lookups only (O_PATH on Linux), which fsync does not take.
    int folder = -1;
    do {
        folder = openat(static_cast<int>(output.target.directory), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (folder < 0 && errno == EINTR);
    if (folder < 0) {
        return errno;
    }
    int error = fsync(folder) == 0 ? 0 : errno;
    if (error == EINVAL || error == EROFS) {
        error = 0; // a folder that cannot be synced has nothing to sync (some FUSE mounts)
    }
    close(folder);
    return error;
}

bool read_existing_output(const OutputTarget& target, std::uint8_t* into, std::size_t count)
{
    std::size_t got = 0;
    while (got < count) {
        const ssize_t read = pread(static_cast<int>(target.existing), into + got, count - got, static_cast<off_t>(got));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(read);
    }
    return true;
}

bool sync_output(OutputFile& output)
{
    const int descriptor = static_cast<int>(output.handle);
    if (fdatasync(descriptor) != 0 && errno != EINVAL) {
        output.error = static_cast<SystemError>(errno);
        return false;
    }
#if defined(POSIX_FADV_DONTNEED)
    // The pages are clean now, so the system may drop them: the read back then comes from the
    // device, not from the memory that was written.
    posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
#endif
    return true;
}

InputRemoval remove_input(InputFile& input, SystemError& error)
{
    struct stat now {};
    if (input.folder < 0 || fstat(static_cast<int>(input.handle), &now) != 0 || !unchanged_since_opened(input, now)) {
        return InputRemoval::changed;
    }
    const int folder = static_cast<int>(input.folder);
    struct stat named {};
    if (fstatat(folder, input.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(identity_of(named), identity_of(now))) {
        return InputRemoval::changed; // another file, or none, has its name now
    }
    if (unlinkat(folder, input.name.c_str(), 0) != 0) {
        error = static_cast<SystemError>(errno);
        return InputRemoval::failed;
    }
    return InputRemoval::removed;
}
