// The POSIX writing of the output, so that a failed, interrupted or killed run leaves what was
// there. Each way of writing is a short sequence of its own: a new file (unnamed, or named where
// it cannot be), the target in place, a device.
#include "os/os.h"
#include "os/batch_outputs.h"
#include "os/posix/internal.h"
#include "os/posix/linux_calls.h"
#include "os/posix/output.h"
#include "core/output_name.h"
#include "core/trust.h"
#include "core/read_loop.h"
#include "core/wav_header.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens what the target names for writing, without waiting: a FIFO with no reader fails
// rather than blocks, so that nothing swapped in can hold the run.
int open_without_waiting(const OutputTarget& target)
{
    return retrying_openat(folder_of(target), target.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Opens the FIFO or device that the target names for writing, provided it is still the one
// that was checked (`changed` tells when it is not). A FIFO is waited on for its reader, as any
// writer of one waits; a device is opened without waiting. Where the system can, the name is
// held by a handle that opens nothing, checked, and opened through that handle, so that
// nothing swapped in at the name is ever opened, nor waited on.
int open_checked_node(const OutputTarget& target, bool& changed)
{
    changed = false;
    int descriptor = -1;
    if (open_through_held_name(target, descriptor, changed)) {
        return descriptor;
    }
    // Without such a handle, a FIFO with no reader yet is opened again and again without
    // waiting, as long as the name still holds it: no open ever waits on what came in its place.
    for (;;) {
        const int opened = open_without_waiting(target);
        if (opened >= 0 || errno != ENXIO) {
            return opened;
        }
        struct stat now {};
        if (fstatat(folder_of(target), target.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            return -1;
        }
        if (!is_target(now, target)) {
            changed = true;
            return -1;
        }
        constexpr timespec a_while{0, 10'000'000};
        nanosleep(&a_while, nullptr);
    }
}

// A device or a FIFO is written directly, as any program writes one, once it is known to be
// what was checked; a stream opened when it was checked (a pipe reached through /dev/fd) is
// taken as it is.
OutputStep open_device(OutputFile& output)
{
    if (output.target.directory < 0) {
        output.handle = output.target.existing;
        output.target.existing = -1;
        return OutputStep::done;
    }
    bool changed = false;
    const int descriptor = open_checked_node(output.target, changed);
    if (changed) {
        discard_output(output);
        return OutputStep::changed;
    }
    if (descriptor < 0) {
        return fail_with(output, errno);
    }
    output.handle = descriptor;
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        return fail_with(output, errno);
    }
    if (!is_target(status, output.target) || !(S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
        discard_output(output);
        return OutputStep::changed;
    }
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail_with(output, errno);
    }
    return OutputStep::done;
}

// The mode a new output is made with where it is named from the start: its group bits only
// where whichever group the system gives it (the folder's, in a set-group-id folder or on
// some systems and mounts, else the caller's) is the input's. 0, or why the folder could not
// be looked at.
int named_new_output_mode(int folder, mode_t& mode, std::uint32_t input_group)
{
    if ((mode & group_bits) == 0) {
        return 0;
    }
    struct stat holder {};
    if (fstat(folder, &holder) != 0) {
        return errno;
    }
    if (!keeps_group_bits(static_cast<std::uint32_t>(holder.st_gid), input_group) ||
        !keeps_group_bits(static_cast<std::uint32_t>(getegid()), input_group)) {
        mode &= ~group_bits;
    }
    return 0;
}

// A new file in the target's folder: without a name where the system can make one, which a
// kill leaves nowhere; else under a fresh name, removed if the run fails. Its mode until the
// commit: its owner's alone where it replaces a file, the new output's own where there was none,
// without the group bits where its group is not the input's. 0, or why no new file could be made.
int open_new_file(OutputFile& output, mode_t mode)
{
    const int folder = folder_of(output.target);
    const bool new_output = output.target.kind == OutputKind::absent;
    HeldInterruptions held;
    int error = 0;
    int descriptor = open_unnamed(folder, mode, error);
    if (descriptor >= 0 && new_output && (mode & group_bits) != 0) {
        // Nobody can open it before it has a name, so its group is looked at once it is made.
        struct stat status {};
        if (fstat(descriptor, &status) != 0 ||
            (!keeps_group_bits(static_cast<std::uint32_t>(status.st_gid), output.target.input_group) &&
             fchmod(descriptor, status.st_mode & 07777 & ~group_bits) != 0)) {
            error = errno;
            close(descriptor);
            return error;
        }
    }
    if (descriptor < 0 && new_output) {
        if (const int looked = named_new_output_mode(folder, mode, output.target.input_group); looked != 0) {
            return looked;
        }
    }
    for (int attempt = 0; attempt < fresh_names_tried && descriptor < 0 && error != EACCES && error != EPERM; ++attempt) {
        output.new_name = fresh_name();
        descriptor = retrying_openat(folder, output.new_name.c_str(),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        error = descriptor < 0 ? errno : 0;
        if (descriptor < 0 && error != EEXIST) {
            break;
        }
    }
    if (descriptor < 0) {
        output.new_name.clear();
        return error;
    }
    if (!output.new_name.empty()) {
        remember_new_file(folder, output.new_name.c_str());
    }
    output.handle = descriptor;
    return 0;
}

OutputStep reserve_for(OutputFile& output, std::uint64_t length)
{
    if (const int error = reserve_space(static_cast<int>(output.handle), length); error != 0) {
        return fail_with(output, error);
    }
    return OutputStep::done;
}

// The target itself, where no new file can take its place. Opened without waiting (a FIFO
// swapped in would block for ever) and only if it is still the regular file that was checked.
// Its space is reserved before anything of it changes, so that a full disk leaves it whole;
// then it is emptied and reserved again (emptying gives back what was reserved beyond its
// end), and from there a failed or interrupted run leaves it empty.
OutputStep open_in_place(OutputFile& output, std::uint64_t length)
{
    // No two workers of a batch write one file at once: an earlier input's is a collision.
    if (const HeldOutputNames names;
        claim_batch_output_in_place(output.target.device, output.target.index) == RunOutput::earlier) {
        discard_output(output);
        return OutputStep::changed;
    }
    const int descriptor = retrying_openat(folder_of(output.target), output.target.name.c_str(),
                                           O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (descriptor < 0) {
        // A link or a FIFO without a reader swapped in fails the open: that is a change.
        const int error = errno;
        const bool still = fstatat(folder_of(output.target), output.target.name.c_str(), &status,
                                   AT_SYMLINK_NOFOLLOW) == 0 &&
                           is_target(status, output.target);
        if (still) {
            return fail_with(output, error);
        }
        discard_output(output);
        return OutputStep::changed;
    }
    if (fstat(descriptor, &status) != 0) {
        const int error = errno;
        close(descriptor);
        return fail_with(output, error);
    }
    if (!S_ISREG(status.st_mode) || !is_target(status, output.target)) {
        close(descriptor);
        discard_output(output);
        return OutputStep::changed;
    }
    const int flags = fcntl(descriptor, F_GETFL);
    int error = flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0 ? errno : 0;
    if (error == 0) {
        error = reserve_space(descriptor, length);
    }
    if (error != 0) {
        close(descriptor);
        return fail_with(output, error);
    }
    HeldInterruptions held;
    output.handle = descriptor;
    output.in_place = true;
    remember_in_place(descriptor);
    if (ftruncate(descriptor, 0) != 0) {
        return fail_with(output, errno);
    }
    return reserve_for(output, length);
}

// Whether a regular target is written in place rather than replaced: in a sticky folder only
// the owner of a file, or of the folder, may rename over it; a folder may keep its names.
bool must_write_in_place(const OutputFile& output, int& error)
{
    struct stat earlier {};
    struct stat folder_status {};
    const int folder = folder_of(output.target);
    if (fstat(static_cast<int>(output.target.existing), &earlier) != 0 || fstat(folder, &folder_status) != 0) {
        error = errno;
        return false;
    }
    const uid_t user = caller();
    return (user != 0 && (folder_status.st_mode & S_ISVTX) != 0 && earlier.st_uid != user &&
            folder_status.st_uid != user) ||
           folder_keeps_its_names(folder);
}

} // namespace

OutputStep create_output(OutputTarget& target, std::uint64_t length, OutputFile& output)
{
    output.target = target;
    target.directory = -1;
    target.existing = -1;
    if (output.target.kind == OutputKind::other) {
        return open_device(output);
    }
    if (output.target.directory < 0) {
        output.error = output.target.error;
        return OutputStep::failed;
    }
    if (output.target.kind == OutputKind::absent) {
        // A new output gets at most its input's permission bits, less the umask, or as a
        // default ACL of its folder decides: the kernel applies either at the creation.
        const int error = open_new_file(output, static_cast<mode_t>(0666 & output.target.permissions));
        return error != 0 ? fail_with(output, error) : reserve_for(output, length);
    }
    // An earlier input of this batch put its output at this name (one that the file system
    // takes as another's): refused before a byte is written, whatever may be carried over.
    if (const HeldOutputNames names;
        batch_output_at(output.target.device, output.target.index) == RunOutput::earlier) {
        discard_output(output);
        return OutputStep::changed;
    }
    // A file that the user may not write is not replaced either.
    const char* const name = output.target.name.c_str();
    if (faccessat(folder_of(output.target), name, W_OK, AT_EACCESS) != 0) {
        return fail_with(output, errno);
    }
    int error = 0;
    const bool in_place = must_write_in_place(output, error);
    if (error != 0) {
        return fail_with(output, error);
    }
    if (in_place) {
        return open_in_place(output, length);
    }
    error = open_new_file(output, new_file_mode);
    if (error == EACCES || error == EPERM) {
        // No new file can be made beside it (a folder the user may not write): the target
        // itself is written, as any program would write it.
        return open_in_place(output, length);
    }
    return error != 0 ? fail_with(output, error) : reserve_for(output, length);
}
bool write_output(OutputFile& output, const std::uint8_t* bytes, std::size_t count)
{
    static constexpr std::uint8_t no_tag[4] = {};
    return write_until_done(bytes, count, [&output](const std::uint8_t* from, std::size_t wanted, std::size_t) {
        // A file written in place gets its "RIFF" tag only at the commit.
        const std::size_t held = output.in_place ? held_back_count(output.written, wanted) : 0;
        if (held > 0) {
            std::memcpy(output.held_back.data() + output.written, from, held);
        }
        const std::int64_t written = written_or_failed(
            output, write_retrying(static_cast<int>(output.handle), held > 0 ? no_tag : from, held > 0 ? held : wanted));
        if (written > 0) {
            output.written += static_cast<std::uint64_t>(written);
        }
        return written;
    });
}
