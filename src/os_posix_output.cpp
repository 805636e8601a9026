// The POSIX side of the output: finding the file that a run writes, once, and writing it so
// that a failed, interrupted or killed run leaves what was there, and a finished one leaves a
// file no more open than the one it replaced.
//
// The output path is resolved once into a folder, held open, and a name in it; every later step
// is relative to that folder, and the file whose identity, permissions and attributes were
// read is the one that is replaced or written in place. Linux-only calls (an unnamed new file,
// extended attributes, folder flags, space reservation) sit behind SM2WAV_LINUX_CALLS, with
// the portable path beside them.
#include "os.h"
#include "os_posix_internal.h"
#include "wav_header.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef SM2WAV_LINUX_CALLS
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

namespace {

// A folder is held for reaching names in it, not for reading it: that also works for a folder
// the user may enter but not list.
#if defined(O_PATH)
constexpr int held_folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int held_folder_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int held_folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The kernel follows no more links than this in one lookup.
constexpr int most_link_hops = 40;

constexpr mode_t new_file_mode = S_IRUSR | S_IWUSR; // its owner alone, until the commit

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

bool same_identity(const struct stat& status, std::uint64_t device, std::uint64_t index)
{
    return static_cast<std::uint64_t>(status.st_dev) == device && static_cast<std::uint64_t>(status.st_ino) == index;
}

// Splits `path` into the folder that holds its last component ("" for the current one) and
// that component; a path that ends in a separator names the folder itself.
void split_path(const std::string& path, std::string& folder, std::string& name)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    folder.assign(path, 0, name_start);
    name.assign(path, name_start, std::string::npos);
    if (name.empty()) {
        name.push_back('.');
    }
}

int open_folder(int base, const std::string& folder)
{
    return retrying_openat(base, folder.empty() ? "." : folder.c_str(), held_folder_flags);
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
           standard_output.st_dev == status.st_dev && standard_output.st_ino == status.st_ino;
}

// Whether the kernel itself would refuse to follow this link for this user: in a sticky folder
// that everyone may write (like /tmp), only a link of the user's own or of the folder's owner
// is followed, so that nobody can plant one there for another user to write through.
bool is_foreign_link(const struct stat& link, const struct stat& folder)
{
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return shared && link.st_uid != geteuid() && link.st_uid != folder.st_uid;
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
int open_unnamed(int folder, int& error)
{
    const int descriptor = retrying_openat(folder, ".", O_TMPFILE | O_WRONLY | O_NOCTTY | O_CLOEXEC, new_file_mode);
    if (descriptor < 0) {
        error = errno;
        return -1;
    }
    // Naming it takes either root's right to link any descriptor or the process's own /proc.
    if (geteuid() != 0 && faccessat(AT_FDCWD, descriptor_path(descriptor).c_str(), F_OK, 0) != 0) {
        close(descriptor);
        error = EOPNOTSUPP;
        return -1;
    }
    return descriptor;
}

// Gives the unnamed file at `descriptor` the name `name` in `folder`; fails if the name is taken.
bool name_unnamed(int descriptor, int folder, const char* name)
{
    if (geteuid() == 0 && linkat(descriptor, "", folder, name, AT_EMPTY_PATH) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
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
#ifdef SM2WAV_LINUX_CALLS
    int error = 0;
    if (!carry_extended_attributes(static_cast<int>(output.target.existing), descriptor, error)) {
        output.error = static_cast<SystemError>(error);
        return false;
    }
#endif
    // Last: a change of owner clears the set-id bits, and the mode must match the ACL's mask.
    mode = earlier.st_mode & 07777;
    return true;
}

// Whether what is at the target's name now may still be replaced: the file that was checked,
// nothing, or a file just like the new one (another run's finished output, the last rename
// winning). Anything else appeared meanwhile and is left alone.
OutputStep check_still_replaceable(OutputFile& output, const struct stat& new_file)
{
    const int folder = folder_of(output.target);
    const char* const name = output.target.name.c_str();
    struct stat status {};
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return OutputStep::done;
        }
        output.error = static_cast<SystemError>(errno);
        return OutputStep::failed;
    }
    if (output.target.kind == OutputKind::regular_file &&
        same_identity(status, output.target.device, output.target.index)) {
        return OutputStep::done;
    }
    if (!S_ISREG(status.st_mode) || (status.st_mode & 07777) != (new_file.st_mode & 07777) ||
        status.st_uid != new_file.st_uid || status.st_gid != new_file.st_gid) {
        return OutputStep::changed;
    }
    const int occupant = retrying_openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (occupant < 0) {
        return OutputStep::changed;
    }
    struct stat opened {};
    int error = 0;
    const bool replaceable = fstat(occupant, &opened) == 0 && opened.st_dev == status.st_dev &&
                             opened.st_ino == status.st_ino && begins_replaceably(occupant, error);
    close(occupant);
    return replaceable ? OutputStep::done : OutputStep::changed;
}

void forget_unfinished()
{
    unfinished().name.store(nullptr);
    unfinished().directory.store(-1);
    unfinished().descriptor.store(-1);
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
    if (fstat(descriptor, &status) == 0 && same_identity(status, output.target.device, output.target.index)) {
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
    const InterruptionsHeld held = hold_interruptions();
    // The tag goes in last, so that a run killed before this never looks like a recording.
    ssize_t written;
    do {
        written = pwrite(descriptor, output.held_back.data(), output.held_back.size(), 0);
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(output.held_back.size())) {
        const int error = written < 0 ? errno : EIO;
        release_interruptions(held);
        return fail_with(output, error);
    }
    forget_unfinished();
    output.handle = -1;
    if (close(descriptor) != 0) {
        output.error = static_cast<SystemError>(errno);
        empty_in_place(output);
        release_target(output.target);
        release_interruptions(held);
        return OutputStep::failed;
    }
    ignore_interruptions();
    release_target(output.target);
    release_interruptions(held);
    return OutputStep::done;
}

} // namespace

OutputCheck check_output(const Path& path, const InputFile& input, OutputTarget& target)
{
    target = OutputTarget{};
    struct stat standard_output {};
    if (fstat(STDOUT_FILENO, &standard_output) != 0) {
        target.error = static_cast<SystemError>(errno);
        return OutputCheck::uncheckable;
    }
    // Through the whole path first, as the kernel resolves it: some links (those under
    // /proc/self/fd) lead to pipes and deleted files that no name reaches. Where this fails,
    // the walk below finds out why.
    struct stat through {};
    if (stat(path.native.c_str(), &through) == 0) {
        if (same_identity(through, input.device, input.index)) {
            return OutputCheck::is_input;
        }
        if (is_standard_output(through, standard_output)) {
            return OutputCheck::is_standard_output;
        }
    }

    // Then once, link by link, to the folder and the name that will be written, holding each
    // folder so that nothing swapped in later can redirect the run.
    std::string folder;
    split_path(path.native, folder, target.name);
    int held = open_folder(AT_FDCWD, folder);
    struct stat status {};
    bool found = false;
    for (int hop = 0; held >= 0; ++hop) {
        if (fstatat(held, target.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!is_absent(errno)) {
                target.error = static_cast<SystemError>(errno);
                close(held);
                return OutputCheck::uncheckable;
            }
            break;
        }
        if (!S_ISLNK(status.st_mode)) {
            found = true;
            break;
        }
        struct stat folder_status {};
        char destination[PATH_MAX];
        const ssize_t length = hop < most_link_hops && fstat(held, &folder_status) == 0
                                   ? readlinkat(held, target.name.c_str(), destination, sizeof destination)
                                   : -1;
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof destination) {
            target.error = static_cast<SystemError>(hop < most_link_hops ? (length < 0 ? errno : ENAMETOOLONG) : ELOOP);
            close(held);
            return OutputCheck::uncheckable;
        }
        if (is_foreign_link(status, folder_status)) {
            close(held);
            return OutputCheck::foreign_link;
        }
        // A relative destination is relative to the folder that holds the link.
        split_path(std::string(destination, static_cast<std::size_t>(length)), folder, target.name);
        const int next = open_folder(destination[0] == '/' ? AT_FDCWD : held, folder);
        const int error = errno;
        close(held);
        held = next;
        errno = error;
    }
    if (held < 0) {
        // A folder that is not there: creating the output fails, and says why.
        if (!is_absent(errno)) {
            target.error = static_cast<SystemError>(errno);
            return OutputCheck::uncheckable;
        }
        target.error = static_cast<SystemError>(errno);
        target.kind = OutputKind::absent;
        return OutputCheck::usable;
    }
    target.directory = held;
    if (!found) {
        target.kind = OutputKind::absent;
        return OutputCheck::usable;
    }

    if (S_ISREG(status.st_mode)) {
        // Held open, so that its identity, its beginning and its attributes all come from the
        // one file that is later replaced.
        const int existing =
            retrying_openat(held, target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (existing < 0 || fstat(existing, &status) != 0 || !S_ISREG(status.st_mode)) {
            target.error = static_cast<SystemError>(existing < 0 || !S_ISREG(status.st_mode) ? errno : EAGAIN);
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
    if (same_identity(status, input.device, input.index)) {
        check = OutputCheck::is_input;
    } else if (is_standard_output(status, standard_output)) {
        check = OutputCheck::is_standard_output;
    } else if (target.existing >= 0 && !begins_replaceably(static_cast<int>(target.existing), error)) {
        check = error == 0 ? OutputCheck::not_a_wave : OutputCheck::uncheckable;
        target.error = static_cast<SystemError>(error);
    }
    if (check != OutputCheck::usable) {
        release_target(target);
        return check;
    }
    target.kind = S_ISREG(status.st_mode) ? OutputKind::regular_file : OutputKind::other;
    return OutputCheck::usable;
}

OutputStep create_output(OutputTarget& target, std::uint64_t length, OutputFile& output)
{
    output.target = target;
    target.directory = -1;
    target.existing = -1;
    if (output.target.directory < 0) {
        output.error = output.target.error;
        return OutputStep::failed;
    }
    const int folder = folder_of(output.target);
    const char* const name = output.target.name.c_str();
    const OutputKind kind = output.target.kind;
    if (kind == OutputKind::other) {
        // A device or a FIFO is written directly, as any program writes one.
        const int descriptor = retrying_openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (descriptor < 0) {
            return fail_with(output, errno);
        }
        output.handle = descriptor;
        struct stat status {};
        if (fstat(descriptor, &status) != 0) {
            return fail_with(output, errno);
        }
        if (!same_identity(status, output.target.device, output.target.index)) {
            discard_output(output);
            return OutputStep::changed;
        }
        return OutputStep::done;
    }

    bool in_place = false;
    if (kind == OutputKind::regular_file) {
        // A file that the user may not write is not replaced either.
        if (faccessat(folder, name, W_OK, AT_EACCESS) != 0) {
            return fail_with(output, errno);
        }
        // In a sticky folder, like /tmp, only the owner of a file or of the folder may rename
        // over it; another user's file that this user may write is written in place instead.
        struct stat earlier {};
        struct stat folder_status {};
        if (fstat(static_cast<int>(output.target.existing), &earlier) != 0 || fstat(folder, &folder_status) != 0) {
            return fail_with(output, errno);
        }
        const uid_t user = geteuid();
        in_place = user != 0 && (folder_status.st_mode & S_ISVTX) != 0 && earlier.st_uid != user &&
                   folder_status.st_uid != user;
#ifdef SM2WAV_LINUX_CALLS
        in_place = in_place || folder_keeps_its_names(folder);
#endif
    }

    const InterruptionsHeld held = hold_interruptions();
    int descriptor = -1;
    int error = 0;
    if (!in_place) {
#ifdef SM2WAV_LINUX_CALLS
        descriptor = open_unnamed(folder, error);
#endif
        for (int attempt = 0; attempt < 100 && descriptor < 0 && error != EACCES && error != EPERM; ++attempt) {
            output.new_name = fresh_name();
            descriptor = retrying_openat(folder, output.new_name.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                         new_file_mode);
            error = descriptor < 0 ? errno : 0;
            if (descriptor < 0 && error != EEXIST) {
                break;
            }
        }
        if (descriptor >= 0 && !output.new_name.empty()) {
            unfinished().directory.store(folder);
            unfinished().name.store(output.new_name.c_str());
        }
        if (descriptor < 0) {
            output.new_name.clear();
            // No new file can be made beside it (a folder the user may not write): the target
            // itself is written, as any program would write it.
            in_place = kind == OutputKind::regular_file && (error == EACCES || error == EPERM);
        }
    }
    if (in_place) {
        descriptor = retrying_openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        error = descriptor < 0 ? errno : 0;
        struct stat status {};
        if (descriptor >= 0 && fstat(descriptor, &status) == 0 &&
            !same_identity(status, output.target.device, output.target.index)) {
            close(descriptor);
            release_interruptions(held);
            discard_output(output);
            return OutputStep::changed;
        }
        if (descriptor >= 0 && ftruncate(descriptor, 0) != 0) {
            error = errno;
            close(descriptor);
            descriptor = -1;
        }
        if (descriptor >= 0) {
            output.in_place = true;
            unfinished().descriptor.store(descriptor);
        }
    }
    output.handle = descriptor;
    release_interruptions(held);
    if (descriptor < 0) {
        return fail_with(output, error);
    }

#ifdef SM2WAV_LINUX_CALLS
    // Reserving the whole length at once lets the file system lay the output out in large
    // extents. KEEP_SIZE leaves the length to the writes, so a failed run never shows a
    // full-length file.
    int reserved;
    do {
        reserved = fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
    } while (reserved != 0 && errno == EINTR);
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        return fail_with(output, errno);
    }
#else
    static_cast<void>(length);
#endif
    return OutputStep::done;
}

bool write_output(OutputFile& output, const std::uint8_t* bytes, std::size_t count)
{
    static constexpr std::uint8_t no_tag[4] = {};
    while (count > 0) {
        // A file written in place gets its "RIFF" tag only at the commit.
        const bool tag_pending = output.in_place && output.written < output.held_back.size();
        const std::size_t wanted = tag_pending ? output.held_back.size() - output.written : count;
        if (tag_pending) {
            std::memcpy(output.held_back.data() + output.written, bytes, std::min(wanted, count));
        }
        const ssize_t written = write(static_cast<int>(output.handle), tag_pending ? no_tag + output.written : bytes,
                                      std::min(wanted, count));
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

    // The new file gets its final owner, attributes and mode only now, so that it is never
    // more open than what it replaces while it is written.
    mode_t mode = 0666 & ~creation_mask;
    if (output.target.kind == OutputKind::regular_file && !carry_protection(output, descriptor, mode)) {
        discard_output(output);
        return OutputStep::failed;
    }
    struct stat new_file {};
    if (fchmod(descriptor, mode) != 0 || fstat(descriptor, &new_file) != 0) {
        return fail_with(output, errno);
    }

    const int folder = folder_of(output.target);
    const char* const name = output.target.name.c_str();
    const InterruptionsHeld held = hold_interruptions();
    bool named_in_place = false;
#ifdef SM2WAV_LINUX_CALLS
    if (output.new_name.empty()) {
        // A new output is named at once where nothing is in its way; otherwise it gets a name
        // of its own first and is renamed over the target.
        named_in_place = output.target.kind == OutputKind::absent && name_unnamed(descriptor, folder, name);
        for (int attempt = 0; attempt < 100 && !named_in_place && output.new_name.empty(); ++attempt) {
            const std::string candidate = fresh_name();
            if (name_unnamed(descriptor, folder, candidate.c_str())) {
                output.new_name = candidate;
                unfinished().directory.store(folder);
                unfinished().name.store(output.new_name.c_str());
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (!named_in_place && output.new_name.empty()) {
            const int error = errno;
            release_interruptions(held);
            return fail_with(output, error);
        }
    }
#endif
    output.handle = -1;
    if (close(descriptor) != 0) {
        const int error = errno;
        if (named_in_place) {
            unlinkat(folder, name, 0);
        }
        release_interruptions(held);
        return fail_with(output, error);
    }
    if (!named_in_place) {
        const OutputStep still = check_still_replaceable(output, new_file);
        if (still != OutputStep::done) {
            const SystemError error = output.error;
            release_interruptions(held);
            discard_output(output);
            output.error = error;
            return still;
        }
        if (renameat(folder, output.new_name.c_str(), folder, name) != 0) {
            const int error = errno;
            release_interruptions(held);
            return fail_with(output, error);
        }
    }
    forget_unfinished();
    ignore_interruptions();
    release_target(output.target);
    release_interruptions(held);
    return OutputStep::done;
}

void discard_output(OutputFile& output)
{
    const InterruptionsHeld held = hold_interruptions();
    if (output.handle >= 0) {
        if (output.in_place) {
            empty_file(static_cast<int>(output.handle));
        }
        close_handle(output.handle);
    }
    if (!output.new_name.empty() && output.target.directory >= 0) {
        unlinkat(folder_of(output.target), output.new_name.c_str(), 0);
    }
    forget_unfinished();
    release_target(output.target);
    release_interruptions(held);
}
