// The Linux-only calls of the output and their portable stand-ins (linux_calls.h).
#include "os/posix/linux_calls.h"
#include "os/posix/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef SM2WAV_LINUX_CALLS
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

#ifdef SM2WAV_LINUX_CALLS
namespace {

// The name by which the process can reach its own descriptor without privileges.
std::string descriptor_path(int descriptor)
{
    return "/proc/self/fd/" + std::to_string(descriptor);
}

} // namespace

// True only where the folder's append-only or immutable flag could be read and is set, since names
// there can be neither removed nor renamed. A folder that cannot be opened, or whose file system
// has no such flags, counts as an ordinary one.
bool folder_keeps_its_names(int folder)
{
    // A folder held for lookups only takes no ioctl, so it is opened again for reading.
    const int readable = retrying_openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (readable < 0) {
        return false;
    }
    int flags = 0;
    const bool known = ioctl(readable, FS_IOC_GETFLAGS, &flags) == 0;
    close(readable);
    return known && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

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
        // The same error that a file system without O_TMPFILE gives.
        error = EOPNOTSUPP;
        return -1;
    }
    return descriptor;
}

// Never replaces an existing file: linkat fails with EEXIST where `name` is taken, and errno tells
// the caller so. Root's direct link may fail for another reason, and the way through /proc is then
// tried too.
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
    // The /proc entry is itself a symbolic link; without AT_SYMLINK_FOLLOW the link would be made
    // to that entry, not to the file.
    return linkat(AT_FDCWD, descriptor_path(descriptor).c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0;
}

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
    // The list is names end to end, each closed by a zero byte: "user.a" and "user.bc" take 15
    // bytes, so `at` goes 0, 7, 15 and stops.
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* const name = names.data() + at;
        had_access_acl = had_access_acl || std::strcmp(name, "system.posix_acl_access") == 0;
        ssize_t length = -1;
        // A value that grows between the two calls gives ERANGE and is measured again, at most
        // eight times, so that a busy writer cannot hold the run here.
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
        // Where the read failed, nothing is set, and errno is still the read's.
        if (length < 0 || fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) != 0) {
            error = errno;
            return false;
        }
    }
    // A new file can inherit an access ACL from its folder's default one; left there, it could
    // grant what the source does not.
    if (!had_access_acl && fremovexattr(to, "system.posix_acl_access") != 0 && errno != ENODATA &&
        errno != ENOTSUP) {
        error = errno;
        return false;
    }
    return true;
}

// Reserves blocks but leaves the file's size alone. A file system that cannot reserve counts as
// success; a full one gives its error. `length` must be above zero, as fallocate refuses zero with
// EINVAL.
int reserve_space(int descriptor, std::uint64_t length)
{
    int reserved;
    do {
        reserved = fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
    } while (reserved != 0 && errno == EINTR);
    return reserved == 0 || errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

// The check and the rename are one step in the kernel, so a file that appears at `to` meanwhile
// gives EEXIST and is kept.
int rename_without_replacing(int folder, const char* from, const char* to)
{
    return renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// True means settled: `descriptor` is open, or is -1 with either errno or `changed` telling why.
// False leaves the opening to the caller. `changed` is only ever set, so it must come in false.
bool open_through_held_name(const OutputTarget& target, int& descriptor, bool& changed)
{
    // O_PATH holds the file without opening it for data, so a FIFO does not wait and a device is
    // not touched before it is examined.
    const int held = retrying_openat(folder_of(target), target.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) {
        descriptor = -1;
        return true;
    }
    struct stat status {};
    if (fstat(held, &status) != 0) {
        const int error = errno;
        close(held);
        errno = error;
        descriptor = -1;
        return true;
    }
    if (!is_target(status, target)) {
        close(held);
        changed = true;
        descriptor = -1;
        return true;
    }
    // A FIFO opened for writing with O_NONBLOCK fails with ENXIO while it has no reader; without
    // it, the open waits for one.
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (S_ISFIFO(status.st_mode) ? 0 : O_NONBLOCK);
    do {
        // Goes to the file held and examined, even if its name has meanwhile passed to another.
        descriptor = open(descriptor_path(held).c_str(), flags);
    } while (descriptor < 0 && errno == EINTR);
    const int error = errno;
    close(held);
    if (descriptor >= 0 || error != ENOENT) {
        errno = error;
        return true;
    }
    // ENOENT: no /proc here; the name is opened as elsewhere.
    return false;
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

// Answers as a kernel without renameat2 does.
int rename_without_replacing(int, const char*, const char*)
{
    return ENOSYS;
}

bool open_through_held_name(const OutputTarget&, int&, bool&)
{
    return false;
}
#endif
