// The POSIX side of the output: finding the file that a run writes, once, and writing it so
// that a failed, interrupted or killed run leaves what was there, and a finished one leaves a
// file no more open than the one it replaced.
//
// The output path is walked once (os_posix_walk.cpp) into a folder, held open, and a name in it;
// every later step is relative to that folder, and the file whose identity, permissions and
// attributes were read is the one that is replaced or written in place. Linux-only calls (an
// unnamed new file, extended attributes, folder flags, space reservation) sit together behind
// SM2WAV_LINUX_CALLS, with the portable stand-ins beside them, so that the rest reads the same
// on every POSIX system. Each way of writing is a short sequence of its own: a new file
// (unnamed, or named where it cannot be), the target in place, a device.
#include "os/os.h"
#include "os/posix/internal.h"
#include "os/posix/walk.h"
#include "core/output_name.h"
#include "core/run_outputs.h"
#include "core/output_rules.h"
#include "core/wav_header.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#ifdef SM2WAV_LINUX_CALLS
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

namespace {

constexpr mode_t new_file_mode = S_IRUSR | S_IWUSR; // its owner alone, until the commit
constexpr mode_t group_bits = S_IRWXG;

// The input that the output was checked against: a file found at the target when the output is
// put in place must not be it either.
thread_local FileIdentity checked_input;

int retrying_openat(int folder, const char* name, int flags, mode_t mode = 0)
{
    int descriptor;
    do {
        descriptor = openat(folder, name, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

void close_handle(std::intptr_t& handle)
{
    if (handle >= 0) {
        close(static_cast<int>(handle));
        handle = -1;
    }
}

void release_target(OutputTarget& target)
{
    close_handle(target.directory);
    close_handle(target.existing);
}

int folder_of(const OutputTarget& target)
{
    return static_cast<int>(target.directory);
}

// Whether `status` describes the file that the target's name held when it was checked.
bool is_target(const struct stat& status, const OutputTarget& target)
{
    return same_file(identity_of(status), {target.device, target.index});
}

bool is_input(const struct stat& status, const InputFile& input)
{
    return same_file(identity_of(status), {input.device, input.index});
}

// The user the run acts as, which never changes while it runs.
uid_t caller()
{
    return effective_user();
}

// Reads up to `count` bytes from the start of the file; the number read, or -1.
ssize_t read_beginning(int descriptor, std::uint8_t* into, std::size_t count)
{
    std::size_t got = 0;
    while (got < count) {
        const ssize_t now = pread(descriptor, into + got, count - got, static_cast<off_t>(got));
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now < 0) {
            return -1;
        }
        if (now == 0) {
            break;
        }
        got += static_cast<std::size_t>(now);
    }
    return static_cast<ssize_t>(got);
}

// Whether the regular file open at `descriptor` may be replaced: empty, or a WAVE file.
bool begins_replaceably(int descriptor, int& error)
{
    std::uint8_t head[wav_signature_size];
    const ssize_t got = read_beginning(descriptor, head, sizeof head);
    if (got < 0) {
        error = errno;
        return false;
    }
    error = 0;
    return may_replace_file_beginning(head, static_cast<std::size_t>(got));
}

// Whether the file at `status` is what the standard output writes to: a pipe or a file.
bool is_standard_output(const struct stat& status, const struct stat& standard_output)
{
    return (S_ISREG(standard_output.st_mode) || S_ISFIFO(standard_output.st_mode)) &&
           same_file(identity_of(standard_output), identity_of(status));
}

#ifdef SM2WAV_LINUX_CALLS
// Whether the folder takes new names but never lets one go (append-only) or takes nothing
// (immutable); a new file then could never be put in place of the target. Unknown counts as no.
bool folder_keeps_its_names(int folder)
{
    const int readable = retrying_openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (readable < 0) {
        return false;
    }
    int flags = 0;
    const bool known = ioctl(readable, FS_IOC_GETFLAGS, &flags) == 0;
    close(readable);
    return known && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// The name by which the process can reach its own descriptor without privileges.
std::string descriptor_path(int descriptor)
{
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// Opens a new file with no name in `folder`, which a kill leaves nowhere; -1 where the file
// system cannot make one or the file could not be given a name later.
int open_unnamed(int folder, mode_t mode, int& error)
{
    const int descriptor = retrying_openat(folder, ".", O_TMPFILE | O_RDWR | O_NOCTTY | O_CLOEXEC, mode);
    if (descriptor < 0) {
        error = errno;
        return -1;
    }
    // Naming it takes either root's right to link any descriptor or the process's own /proc.
    if (caller() != 0 && faccessat(AT_FDCWD, descriptor_path(descriptor).c_str(), F_OK, 0) != 0) {
        close(descriptor);
        error = EOPNOTSUPP;
        return -1;
    }
    return descriptor;
}

// Gives the unnamed file at `descriptor` the name `name` in `folder`; fails if the name is taken.
bool name_unnamed(int descriptor, int folder, const char* name)
{
    // errno is read only after a call that failed: a stale EEXIST would give up on every name.
    if (caller() == 0) {
        if (linkat(descriptor, "", folder, name, AT_EMPTY_PATH) == 0) {
            return true;
        }
        if (errno == EEXIST) {
            return false;
        }
    }
    return linkat(AT_FDCWD, descriptor_path(descriptor).c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0;
}

// Copies every extended attribute of `from` to `to`, the access ACL among them, and takes away
// an access ACL that `to` inherited from its folder where `from` had none: the new file must not
// let anyone in whom the earlier one kept out.
bool carry_extended_attributes(int from, int to, int& error)
{
    std::vector<char> names;
    for (;;) {
        const ssize_t size = flistxattr(from, nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) {
                return true; // a file system without them: there is nothing to carry
            }
            error = errno;
            return false;
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t listed = flistxattr(from, names.data(), names.size());
        if (listed >= 0) {
            names.resize(static_cast<std::size_t>(listed));
            break;
        }
        if (errno != ERANGE) { // ERANGE: one was added meanwhile; ask again
            error = errno;
            return false;
        }
    }
    bool had_access_acl = false;
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* const name = names.data() + at;
        had_access_acl = had_access_acl || std::strcmp(name, "system.posix_acl_access") == 0;
        ssize_t length = -1;
        for (int attempt = 0; attempt < 8 && length < 0; ++attempt) {
            const ssize_t size = fgetxattr(from, name, nullptr, 0);
            if (size < 0) {
                break;
            }
            value.resize(static_cast<std::size_t>(size));
            length = fgetxattr(from, name, value.data(), value.size());
            if (length < 0 && errno != ERANGE) {
                break;
            }
        }
        if (length < 0 || fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) != 0) {
            error = errno;
            return false;
        }
    }
    if (!had_access_acl && fremovexattr(to, "system.posix_acl_access") != 0 && errno != ENODATA &&
        errno != ENOTSUP) {
        error = errno;
        return false;
    }
    return true;
}

// Reserves `length` bytes for the file, so that a full disk is found before anything is
// written, and the file system can lay the output out in large extents. KEEP_SIZE leaves the
// length to the writes. 0, or why the space could not be reserved; a file system that cannot
// reserve gives 0 as well.
int reserve_space(int descriptor, std::uint64_t length)
{
    int reserved;
    do {
        reserved = fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
    } while (reserved != 0 && errno == EINTR);
    return reserved == 0 || errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}
#else
// The portable stand-ins: every new file is named, nothing is carried but owner and mode, and
// no space is reserved.
bool folder_keeps_its_names(int)
{
    return false;
}

int open_unnamed(int, mode_t, int& error)
{
    error = EOPNOTSUPP;
    return -1;
}

bool name_unnamed(int, int, const char*)
{
    errno = EOPNOTSUPP;
    return false;
}

bool carry_extended_attributes(int, int, int&)
{
    return true;
}

int reserve_space(int, std::uint64_t)
{
    return 0;
}
#endif

// Gives the new file what the earlier one had: owner and group, extended attributes (ACLs
// among them) and permission bits. Only root may give a file away, so another user's file
// replaced by someone else becomes theirs, with its group kept, which anyone in it may do.
bool carry_protection(OutputFile& output, int descriptor, mode_t& mode)
{
    struct stat earlier {};
    struct stat now {};
    if (fstat(static_cast<int>(output.target.existing), &earlier) != 0 || fstat(descriptor, &now) != 0) {
        output.error = static_cast<SystemError>(errno);
        return false;
    }
    if (now.st_uid != earlier.st_uid || now.st_gid != earlier.st_gid) {
        if (fchown(descriptor, earlier.st_uid, earlier.st_gid) != 0) {
            if (errno != EPERM || (now.st_gid != earlier.st_gid && fchown(descriptor, static_cast<uid_t>(-1),
                                                                        earlier.st_gid) != 0)) {
                output.error = static_cast<SystemError>(errno);
                return false;
            }
        }
    }
    int error = 0;
    if (!carry_extended_attributes(static_cast<int>(output.target.existing), descriptor, error)) {
        output.error = static_cast<SystemError>(error);
        return false;
    }
    // Last: a change of owner clears the set-id bits, and the mode must match the ACL's mask,
    // which the narrowing of the group bits narrows too.
    struct stat folder {};
    if (fstat(folder_of(output.target), &folder) != 0) {
        output.error = static_cast<SystemError>(errno);
        return false;
    }
    mode = static_cast<mode_t>(replaced_output_mode(
        static_cast<std::uint32_t>(earlier.st_mode & 07777),
        {static_cast<std::uint32_t>(folder.st_mode), static_cast<std::uint32_t>(folder.st_uid)},
        output.target.permissions, static_cast<std::uint32_t>(earlier.st_gid) == output.target.input_group));
    return true;
}

// Puts `from` at `to` in `folder` only where nothing has that name: 0, or why not (EEXIST:
// something has it). A rename that refuses to replace, where the file system has one (FAT
// cards do, and have no hard links); else a link, which fails on a taken name; else, where there
// is neither, a look at the name and a rename, with a moment between them.
int place_without_replacing(int folder, const char* from, const char* to)
{
#ifdef SM2WAV_LINUX_CALLS
    if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return errno;
    }
#endif
    if (linkat(folder, from, folder, to, 0) == 0) {
        unlinkat(folder, from, 0);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
        return errno;
    }
    struct stat there {};
    if (fstatat(folder, to, &there, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    if (errno != ENOENT) {
        return errno;
    }
    return renameat(folder, from, folder, to) == 0 ? 0 : errno;
}

// Whether what is at the target's name now may still be replaced, as decide_at_target rules.
OutputStep check_still_replaceable(OutputFile& output, const struct stat& new_file)
{
    const int folder = folder_of(output.target);
    const char* const name = output.target.name.c_str();
    // Another run may rename its output over the name between the look and the open; each
    // such change is looked at afresh, a few times.
    for (int looks = 1;; ++looks) {
        OccupantFacts facts;
        struct stat status {};
        facts.present = fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
        if (!facts.present && errno != ENOENT) {
            output.error = static_cast<SystemError>(errno);
            return OutputStep::failed;
        }
        if (facts.present) {
            // An output of this batch, at a name that the file system takes as this one's (a
            // case-insensitive card): the earlier input keeps the name.
            switch (run_output_at(static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino))) {
            case RunOutput::none:
                break;
            case RunOutput::earlier:
                return OutputStep::changed;
            case RunOutput::later:
                return OutputStep::done;
            }
        }
        facts.checked = facts.present && output.target.kind == OutputKind::regular_file && is_target(status, output.target);
        facts.regular = S_ISREG(status.st_mode);
        facts.is_input = facts.present && same_file(identity_of(status), checked_input);
        facts.same_protection = (status.st_mode & 07777) == (new_file.st_mode & 07777) &&
                                status.st_uid == new_file.st_uid && status.st_gid == new_file.st_gid;
        int occupant = -1;
        if (facts.present && !facts.checked && facts.regular && !facts.is_input && facts.same_protection) {
            occupant = retrying_openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat opened {};
            facts.moved_on = occupant < 0 ? errno == ENOENT
                                          : fstat(occupant, &opened) != 0 || !same_file(identity_of(opened), identity_of(status));
            int error = 0;
            facts.begins_replaceably = occupant >= 0 && !facts.moved_on && begins_replaceably(occupant, error);
            if (occupant >= 0) {
                close(occupant);
            }
            if (facts.moved_on && looks == looks_at_a_renamed_name) {
                return OutputStep::changed;
            }
        }
        switch (decide_at_target(facts)) {
        case AtTarget::vacant:
        case AtTarget::replace:
            return OutputStep::done;
        case AtTarget::look_again:
            continue;
        case AtTarget::changed:
            return OutputStep::changed;
        }
    }
}


// Empties a target written in place whose descriptor is gone, provided it is still that file.
void empty_in_place(const OutputFile& output)
{
    const int descriptor = retrying_openat(folder_of(output.target), output.target.name.c_str(),
                                           O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        return;
    }
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && is_target(status, output.target)) {
        empty_file(descriptor);
    }
    close(descriptor);
}

OutputStep fail_with(OutputFile& output, int error)
{
    output.error = static_cast<SystemError>(error);
    discard_output(output);
    return OutputStep::failed;
}

OutputStep commit_in_place(OutputFile& output)
{
    const int descriptor = static_cast<int>(output.handle);
    HeldInterruptions held;
    // The tag goes in last, so that a run killed before this never looks like a recording.
    const std::size_t tag_size = held_back_count(0, output.written);
    ssize_t written;
    do {
        written = pwrite(descriptor, output.held_back.data(), tag_size, 0);
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(tag_size)) {
        return fail_with(output, written < 0 ? errno : EIO);
    }
    give_kept_times(descriptor, output); // once its last byte is written
    if (output.durable && fsync(descriptor) != 0) {
        return fail_with(output, errno);
    }
    forget_in_place();
    output.handle = -1;
    if (close(descriptor) != 0) {
        output.error = static_cast<SystemError>(errno);
        empty_in_place(output);
        end_in_place_claim();
        release_target(output.target);
        return OutputStep::failed;
    }
    {
        // Another input of the batch that meets this file later is refused, as for a new file.
        const std::unique_lock<std::mutex> names = hold_output_names();
        keep_run_output(output.target.device, output.target.index);
    }
    end_in_place_claim();
    ignore_interruptions();
    release_target(output.target);
    return OutputStep::done;
}

// Whether the character device `status` describes is one that a run may write, judged by its
// numbers and never by opening it: opening some devices is already an act (a watchdog arms).
bool is_writable_device(const struct stat& status)
{
#ifdef __linux__
    return is_writable_linux_device(static_cast<std::uint32_t>(major(status.st_rdev)),
                                    static_cast<std::uint32_t>(minor(status.st_rdev)));
#else
    // Elsewhere the numbers differ from system to system: the nodes themselves tell.
    for (const char* const allowed : {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty"}) {
        struct stat node {};
        if (stat(allowed, &node) == 0 && S_ISCHR(node.st_mode) && node.st_rdev == status.st_rdev) {
            return true;
        }
    }
    return false;
#endif
}

// The output's own refusals, on what the walk found at the end of the path. Only a regular file
// is replaced; of the rest, only the caller's own FIFOs and harmless devices are written.
OutputCheck judge_found(const WalkedPath& walked, const InputFile& input, bool named_after_input)
{
    const struct stat& status = walked.status;
    const auto owner = static_cast<std::uint32_t>(status.st_uid);
    const auto user = static_cast<std::uint32_t>(caller());
    if (S_ISDIR(status.st_mode)) {
        return OutputCheck::uncheckable;
    }
    if (S_ISBLK(status.st_mode)) {
        return OutputCheck::block_device;
    }
    if ((S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode)) && !may_write_planted(owner, walked.holder, user)) {
        return OutputCheck::planted_file;
    }
    if (S_ISREG(status.st_mode)) {
        return OutputCheck::usable;
    }
    if (named_after_input) {
        return OutputCheck::not_a_file; // never what the caller meant, and a batch must not wait on one
    }
    if (S_ISCHR(status.st_mode)) {
        return is_writable_device(status) ? OutputCheck::usable : OutputCheck::other_device;
    }
    if (S_ISFIFO(status.st_mode)) {
        switch (judge_fifo(owner, walked.holder, user, input.owner)) {
        case FifoVerdict::write:
            return OutputCheck::usable;
        case FifoVerdict::foreign:
            return OutputCheck::foreign_fifo;
        case FifoVerdict::not_theirs:
            return OutputCheck::foreign_output;
        }
    }
    return OutputCheck::usable; // a socket: opening it fails with the system's reason
}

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
#ifdef SM2WAV_LINUX_CALLS
    const int held = retrying_openat(folder_of(target), target.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) {
        return -1;
    }
    struct stat status {};
    if (fstat(held, &status) != 0) {
        const int error = errno;
        close(held);
        errno = error;
        return -1;
    }
    if (!is_target(status, target)) {
        close(held);
        changed = true;
        return -1;
    }
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (S_ISFIFO(status.st_mode) ? 0 : O_NONBLOCK);
    int descriptor;
    do {
        descriptor = open(descriptor_path(held).c_str(), flags);
    } while (descriptor < 0 && errno == EINTR);
    const int error = errno;
    close(held);
    if (descriptor >= 0 || error != ENOENT) {
        errno = error;
        return descriptor;
    }
    // ENOENT: no /proc here; the name is opened as elsewhere.
#endif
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
    if (std::unique_lock<std::mutex> names = hold_output_names();
        claim_in_place(names, output.target.device, output.target.index) == RunOutput::earlier) {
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

// A descriptor link under /proc that leads to the caller's own pipe or socket, as `sm2wav in.raw
// >(player)` gives one: written as the standard output is, opened now, through the link for a
// pipe (which opens its writing end) and as the process's own descriptor for a socket (which no
// name opens). Anything else such a link leads to is refused: a deleted file's text names a
// file that must never be made.
OutputCheck take_own_stream(const Path& path, const WalkedPath& walked, OutputTarget& target)
{
    const struct stat& status = walked.status;
    if (!walked.found || !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) || status.st_uid != caller()) {
        return OutputCheck::misleading_link;
    }
    int descriptor = -1;
    if (S_ISFIFO(status.st_mode)) {
        do {
            descriptor = open(path.native.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } while (descriptor < 0 && errno == EINTR);
    } else {
        const std::size_t digits = path.native.find_last_not_of("0123456789") + 1;
        if (digits < path.native.size() && path.native.size() - digits < 10) {
            descriptor = fcntl(std::stoi(path.native.substr(digits)), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        }
    }
    struct stat opened {};
    if (descriptor < 0 || fstat(descriptor, &opened) != 0 || !same_file(identity_of(opened), identity_of(status))) {
        target.error = static_cast<SystemError>(descriptor < 0 ? errno : EAGAIN);
        if (descriptor >= 0) {
            close(descriptor);
        }
        return descriptor < 0 && S_ISFIFO(status.st_mode) ? OutputCheck::uncheckable : OutputCheck::misleading_link;
    }
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        target.error = static_cast<SystemError>(errno);
        close(descriptor);
        return OutputCheck::uncheckable;
    }
    target.kind = OutputKind::other;
    target.existing = descriptor;
    target.device = static_cast<std::uint64_t>(status.st_dev);
    target.index = static_cast<std::uint64_t>(status.st_ino);
    return OutputCheck::usable;
}

// Walks link by link to the folder and the name that will be written, and holds the folder so
// that nothing swapped in later can redirect the run. `replaced` tells that the file found at the
// name was no longer there when it was opened.
OutputCheck walk_to_output(const Path& path, const std::string& walked_path, const WalkStart* start,
                           const InputFile& input, const struct stat& standard_output, bool named_after_input,
                           OutputTarget& target, bool& replaced)
{
    target = OutputTarget{};
    replaced = false;
    WalkedPath walked;
    switch (walk_path(walked_path, walked, start)) {
    case WalkEnd::reached:
        break;
    case WalkEnd::foreign_link:
        return walked.refused_last && is_public_sticky(walked.holder) ? OutputCheck::foreign_link
                                                                       : OutputCheck::untrusted_link;
    case WalkEnd::untrusted_folder_link:
        return OutputCheck::untrusted_folder_link;
    case WalkEnd::magic_link:
        if (walked.found && is_input(walked.status, input)) {
            return OutputCheck::is_input;
        }
        if (walked.found && is_standard_output(walked.status, standard_output)) {
            return OutputCheck::is_standard_output;
        }
        return named_after_input ? OutputCheck::misleading_link : take_own_stream(path, walked, target);
    case WalkEnd::failed:
        target.error = static_cast<SystemError>(walked.error);
        return OutputCheck::uncheckable;
    }
    target.name = walked.name;
    target.permissions = input.permissions;
    target.input_group = input.group;
    if (!walked.found) {
        if (walked.through_link) {
            release_walk(walked);
            return OutputCheck::dangling_link; // as cp, nothing is created where a link points
        }
        target.directory = walked.folder;
        target.kind = OutputKind::absent;
        return OutputCheck::usable;
    }
    if (const OutputCheck refused = judge_found(walked, input, named_after_input); refused != OutputCheck::usable) {
        release_walk(walked);
        target.error = EISDIR;
        return refused;
    }
    target.directory = walked.folder;
    struct stat status = walked.status;
    target.holds_data = S_ISREG(status.st_mode) && status.st_size > 0;
    target.length = static_cast<std::uint64_t>(status.st_size);
    target.modified = modified_time_of(status);
    if (S_ISREG(status.st_mode)) {
        // Held open, so that its identity, its beginning and its attributes all come from the
        // one file that is later replaced.
        const int existing = retrying_openat(walked.folder, target.name.c_str(),
                                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        replaced = existing < 0 ? errno == ENOENT
                                : fstat(existing, &status) != 0 || !S_ISREG(status.st_mode) ||
                                      !same_file(identity_of(status), identity_of(walked.status));
        if (existing < 0 || replaced) {
            target.error = static_cast<SystemError>(existing < 0 ? errno : EAGAIN);
            if (existing >= 0) {
                close(existing);
            }
            release_target(target);
            return OutputCheck::uncheckable;
        }
        target.existing = existing;
    }
    target.device = static_cast<std::uint64_t>(status.st_dev);
    target.index = static_cast<std::uint64_t>(status.st_ino);
    OutputCheck check = OutputCheck::usable;
    int error = 0;
    if (is_input(status, input)) {
        check = OutputCheck::is_input;
    } else if (is_standard_output(status, standard_output)) {
        check = OutputCheck::is_standard_output;
    } else if (S_ISREG(status.st_mode) &&
               !may_fill_file_of(static_cast<std::uint32_t>(status.st_uid), static_cast<std::uint32_t>(caller()),
                                 input.owner)) {
        check = OutputCheck::foreign_output;
    } else if (target.existing >= 0) {
        // A file that another worker of the batch writes in place gets its tag last: its
        // beginning is looked at once that worker is done.
        wait_while_written_in_place(target.device, target.index);
        if (!begins_replaceably(static_cast<int>(target.existing), error)) {
            check = error == 0 ? OutputCheck::not_a_wave : OutputCheck::uncheckable;
            target.error = static_cast<SystemError>(error);
        }
    }
    if (check != OutputCheck::usable) {
        release_target(target);
        return check;
    }
    target.kind = S_ISREG(status.st_mode) ? OutputKind::regular_file : OutputKind::other;
    return OutputCheck::usable;
}

} // namespace

void remember_new_file(int folder, const char* name)
{
    // The folder first: the handler reads the name, then the folder.
    unfinished_outputs[worker_slot].directory.store(folder);
    unfinished_outputs[worker_slot].name.store(name);
}

void remember_in_place(int descriptor)
{
    unfinished_outputs[worker_slot].descriptor.store(descriptor);
}

void forget_in_place()
{
    unfinished_outputs[worker_slot].descriptor.store(-1);
}

void forget_new_file()
{
    unfinished_outputs[worker_slot].name.store(nullptr);
    unfinished_outputs[worker_slot].directory.store(-1);
}

OutputCheck check_output(const Path& path, const InputFile& input, OutputTarget& target, const OutputFolder* folder,
                         bool named_after_input)
{
    target = OutputTarget{};
    checked_input = {input.device, input.index};
    struct stat standard_output {};
    if (fstat(STDOUT_FILENO, &standard_output) != 0) {
        target.error = static_cast<SystemError>(errno);
        return OutputCheck::uncheckable;
    }
    // The report would be appended to the input (sm2wav s.raw s.wav >> s.raw).
    if (S_ISREG(standard_output.st_mode) && is_input(standard_output, input)) {
        return OutputCheck::report_into_input;
    }
    // An output of a batch's held folder is reached from that folder, never by its path again.
    std::string walked_path = path.native;
    WalkStart start;
    const bool within = folder != nullptr && output_within(*folder, path.native, walked_path, start);
    // Through the whole path first, as the kernel resolves it: some links (those under
    // /proc/self/fd) lead to pipes and deleted files that no name reaches.
    struct stat through {};
    if (fstatat(within ? start.folder : AT_FDCWD, walked_path.c_str(), &through, 0) == 0) {
        if (is_input(through, input)) {
            return OutputCheck::is_input;
        }
        if (is_standard_output(through, standard_output)) {
            return OutputCheck::is_standard_output;
        }
    }

    // Then along the path itself. Another run may rename its finished output over the name
    // between the walk and the open; the walk is then made afresh.
    for (int walks = 1;; ++walks) {
        bool replaced = false;
        const OutputCheck check = walk_to_output(path, walked_path, within ? &start : nullptr, input, standard_output,
                                                 named_after_input, target, replaced);
        if (!replaced || walks == looks_at_a_renamed_name) {
            return check;
        }
    }
}

void release_output_target(OutputTarget& target)
{
    release_target(target);
}

bool standard_output_is_among(std::size_t count, const std::function<Path(std::size_t)>& input_at,
                              std::size_t& which)
{
    struct stat standard_output {};
    if (fstat(STDOUT_FILENO, &standard_output) != 0 || !S_ISREG(standard_output.st_mode)) {
        return false; // a pipe, a terminal, the null device: nothing that an input could be
    }
    for (which = 0; which < count; ++which) {
        struct stat status {};
        if (stat(input_at(which).native.c_str(), &status) == 0 && same_file(identity_of(status), identity_of(standard_output))) {
            return true;
        }
    }
    return false;
}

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
    if (const std::unique_lock<std::mutex> names = hold_output_names();
        run_output_at(output.target.device, output.target.index) == RunOutput::earlier) {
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
    while (count > 0) {
        // A file written in place gets its "RIFF" tag only at the commit.
        const std::size_t held = output.in_place ? held_back_count(output.written, count) : 0;
        if (held > 0) {
            std::memcpy(output.held_back.data() + output.written, bytes, held);
        }
        const ssize_t written = write(static_cast<int>(output.handle), held > 0 ? no_tag : bytes,
                                      held > 0 ? held : count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            output.error = static_cast<SystemError>(written < 0 ? errno : EIO);
            return false;
        }
        output.written += static_cast<std::uint64_t>(written);
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

OutputStep commit_output(OutputFile& output)
{
    if (output.in_place) {
        return commit_in_place(output);
    }
    const int descriptor = static_cast<int>(output.handle);
    if (output.target.kind == OutputKind::other) {
        output.handle = -1;
        const bool closed = close(descriptor) == 0;
        const int error = errno;
        release_target(output.target);
        if (!closed) {
            output.error = static_cast<SystemError>(error);
            return OutputStep::failed;
        }
        return OutputStep::done;
    }

    // A file that replaces another gets its final owner, attributes and mode only now, so
    // that it is never more open than what it replaces while it is written. A new output was
    // made with its own mode.
    mode_t mode = 0;
    const bool replaces = output.target.kind == OutputKind::regular_file;
    if (replaces && !carry_protection(output, descriptor, mode)) {
        discard_output(output);
        return OutputStep::failed;
    }
    if (replaces && fchmod(descriptor, mode) != 0) {
        return fail_with(output, errno);
    }
    give_kept_times(descriptor, output); // before it has its name: it is never seen with another time

    const int folder = folder_of(output.target);
    const char* const name = output.target.name.c_str();
    HeldInterruptions held;
    // From the look at the name to the output's identity kept: no other worker of the batch
    // may put a file at a name that this one found free.
    const std::unique_lock<std::mutex> names = hold_output_names();
    // What the file put in place looks like, for what may stand in its way, and for a batch,
    // which keeps its outputs by identity: there taken before the file has a name, so that a
    // failure leaves nothing named.
    struct stat new_file {};
    const bool identity_kept = keeping_run_outputs();
    if (identity_kept && fstat(descriptor, &new_file) != 0) {
        return fail_with(output, errno);
    }
    bool named_in_place = false;
    if (output.new_name.empty()) {
        // An unnamed new output is named at once where nothing is in its way; otherwise it
        // gets a name of its own first and is renamed over the target.
        named_in_place = output.target.kind == OutputKind::absent && name_unnamed(descriptor, folder, name);
        for (int attempt = 0; attempt < fresh_names_tried && !named_in_place && output.new_name.empty(); ++attempt) {
            const std::string candidate = fresh_name();
            if (name_unnamed(descriptor, folder, candidate.c_str())) {
                output.new_name = candidate;
                remember_new_file(folder, output.new_name.c_str());
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (!named_in_place && output.new_name.empty()) {
            return fail_with(output, errno);
        }
    }
    if (!named_in_place && !identity_kept && fstat(descriptor, &new_file) != 0) {
        return fail_with(output, errno);
    }
    output.handle = -1;
    if (close(descriptor) != 0) {
        const int error = errno;
        if (named_in_place) {
            unlinkat(folder, name, 0);
        }
        return fail_with(output, error);
    }
    if (!named_in_place && output.target.keep_existing) {
        const int error = place_without_replacing(folder, output.new_name.c_str(), name);
        RunOutput met = RunOutput::none;
        if (struct stat there {}; error == EEXIST && fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
            met = run_output_at(static_cast<std::uint64_t>(there.st_dev), static_cast<std::uint64_t>(there.st_ino));
        }
        if (error == 0) {
            named_in_place = true;
        } else if (met != RunOutput::later) {
            // An earlier input's output of this batch is a collision; anything else that took
            // the name was there first, and is kept.
            discard_output(output);
            output.error = static_cast<SystemError>(error);
            return met == RunOutput::earlier ? OutputStep::changed
                                             : error == EEXIST ? OutputStep::kept : OutputStep::failed;
        }
        // A later input's output, put there first: the earlier input takes the name, below.
    }
    if (!named_in_place) {
        const OutputStep still = check_still_replaceable(output, new_file);
        if (still != OutputStep::done) {
            const SystemError error = output.error;
            discard_output(output);
            output.error = error;
            return still;
        }
        if (renameat(folder, output.new_name.c_str(), folder, name) != 0) {
            return fail_with(output, errno);
        }
    }
    keep_run_output(static_cast<std::uint64_t>(new_file.st_dev), static_cast<std::uint64_t>(new_file.st_ino));
    forget_new_file();
    ignore_interruptions();
    if (const int unsynced = make_name_durable(output); unsynced != 0) {
        output.durable = false; // in place, but not yet surely on the device: its input stays
        output.error = static_cast<SystemError>(unsynced);
    }
    release_target(output.target);
    return OutputStep::done;
}

void discard_output(OutputFile& output)
{
    HeldInterruptions held;
    if (output.handle >= 0) {
        if (output.in_place) {
            empty_file(static_cast<int>(output.handle));
            forget_in_place();
        }
        close_handle(output.handle);
    }
    end_in_place_claim();
    if (!output.new_name.empty() && output.target.directory >= 0) {
        unlinkat(folder_of(output.target), output.new_name.c_str(), 0);
    }
    forget_new_file();
    release_target(output.target);
}
