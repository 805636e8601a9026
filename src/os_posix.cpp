// The POSIX side of a run. Linux-only calls sit behind SM2WAV_HAVE_FALLOCATE, with the
// portable path beside them.
#include "driver.h"
#include "os.h"
#include "output_name.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What an interruption must remove: the unfinished new file, or the descriptor of a target
// written directly, which is emptied. Set before the file can hold anything, cleared once it is
// in place or gone; read by the signal handler, so lock-free atomics only.
std::atomic<const char*> unfinished_path{nullptr};
std::atomic<int> unfinished_descriptor{-1};
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr int interruptions[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_interruption(int signal_number)
{
    if (const char* const path = unfinished_path.load()) {
        unlink(path);
    }
    if (const int descriptor = unfinished_descriptor.load(); descriptor >= 0) {
        static_cast<void>(ftruncate(descriptor, 0));
    }
    // Ends the process the way the signal would have, so that a shell sees 128 + n. The
    // signal stays blocked until the handler returns, and is then taken with its default action.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Holds off interruptions while an output changes hands, so that a handler never sees half of it.
struct InterruptionsHeld {
    sigset_t previous;
    bool held = false; // when blocking failed, `previous` was never filled and must not be restored
};

InterruptionsHeld hold_interruptions()
{
    sigset_t held;
    sigemptyset(&held);
    for (const int signal_number : interruptions) {
        sigaddset(&held, signal_number);
    }
    InterruptionsHeld state;
    sigemptyset(&state.previous);
    state.held = sigprocmask(SIG_BLOCK, &held, &state.previous) == 0;
    return state;
}

void release_interruptions(const InterruptionsHeld& state)
{
    if (state.held) {
        sigprocmask(SIG_SETMASK, &state.previous, nullptr);
    }
}

int open_retrying(const char* path, int flags, mode_t mode = 0)
{
    int descriptor;
    do {
        descriptor = open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

bool is_absent(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// A name no other run picks: the process id, the clock and a counter. Creation with O_EXCL
// settles any collision anyway.
std::string fresh_name()
{
    static std::uint64_t counter = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return new_file_name<char>(static_cast<std::uint64_t>(getpid()) << 40 ^ static_cast<std::uint64_t>(now.tv_nsec) ^
                               static_cast<std::uint64_t>(now.tv_sec) << 20 ^ ++counter * 0x9E3779B97F4A7C15u);
}

std::string directory_part(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    return path.substr(0, slash + 1);
}

// Follows the symbolic link at `path` to the name at the end of its chain that does not exist
// yet. False if the chain cannot be read or does not end in a missing name.
bool missing_link_destination(std::string path, std::string& destination)
{
    for (int hop = 0; hop < 40; ++hop) {
        char contents[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), contents, sizeof contents);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof contents) {
            return false;
        }
        const std::string next(contents, static_cast<std::size_t>(length));
        path = next.front() == '/' ? next : directory_part(path) + next;
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
            destination = path;
            return is_absent(errno);
        }
        if (!S_ISLNK(status.st_mode)) {
            return false; // it has appeared since it was found missing
        }
    }
    return false;
}

// Whether a new file could be renamed over `target`. In a sticky directory, like /tmp, only
// the owner of the file or of the directory may do that; another user's file that this user may
// write is then written in place, as it always was.
bool may_rename_over(const OutputTarget& target, const std::string& directory)
{
    const uid_t user = geteuid();
    if (user == 0 || target.owner == user) {
        return true;
    }
    struct stat status {};
    if (stat(directory.empty() ? "." : directory.c_str(), &status) != 0) {
        return true; // making the new file will fail and tell why
    }
    return (status.st_mode & S_ISVTX) == 0 || status.st_uid == user;
}

void forget_unfinished()
{
    unfinished_path.store(nullptr);
    unfinished_descriptor.store(-1);
}

} // namespace

bool prepare_process()
{
    // Opened read-only: a closed standard output stays one that cannot be written, so that a
    // lost size report is still reported, while no file of the run can take its descriptor.
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            const int null_device = open_retrying("/dev/null", O_RDONLY);
            if (null_device != descriptor) {
                if (null_device >= 0) {
                    close(null_device);
                }
                return false;
            }
        }
    }
    // A reader that went away and a file-size limit become failed writes, which the run reports.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    struct sigaction action {};
    action.sa_handler = on_interruption;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : interruptions) {
        sigaddset(&action.sa_mask, signal_number);
    }
    for (const int signal_number : interruptions) {
        // An interruption that the caller ignores (nohup, a background job) stays ignored.
        struct sigaction previous {};
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    }
    return true;
}

bool is_help_option(const Path& argument)
{
    return argument.native == "--help" || argument.native == "-h";
}

Path default_output_path(const Path& input)
{
    std::string output = wav_path_beside<char>(input.native, "/");
    return {output, output};
}

InputOpening open_input(const Path& path, InputFile& input)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer, perhaps for ever.
    const int descriptor = open_retrying(path.native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        const int error = errno;
        struct stat status {};
        const bool examined = stat(path.native.c_str(), &status) == 0;
        if (examined && error == EACCES && S_ISDIR(status.st_mode)) {
            return InputOpening::directory;
        }
        if (examined && error == ENXIO && S_ISSOCK(status.st_mode)) {
            return InputOpening::not_seekable; // a socket cannot be opened as a file at all
        }
        return InputOpening::unreadable;
    }
    struct stat status {};
    InputOpening opening = InputOpening::opened;
    if (fstat(descriptor, &status) != 0) {
        opening = InputOpening::unreadable;
    } else if (S_ISDIR(status.st_mode)) {
        opening = InputOpening::directory;
    } else if (S_ISREG(status.st_mode)) {
        input.length = static_cast<std::uint64_t>(status.st_size);
    } else if (S_ISBLK(status.st_mode)) {
        const off_t end = lseek(descriptor, 0, SEEK_END);
        if (end < 0 || lseek(descriptor, 0, SEEK_SET) != 0) {
            opening = InputOpening::not_seekable;
        }
        input.length = static_cast<std::uint64_t>(end);
    } else {
        opening = InputOpening::not_seekable;
    }
    if (opening == InputOpening::opened && fcntl(descriptor, F_SETFL, 0) != 0) {
        opening = InputOpening::unreadable;
    }
    if (opening != InputOpening::opened) {
        close(descriptor);
        return opening;
    }
    input.handle = descriptor;
    input.device = static_cast<std::uint64_t>(status.st_dev);
    input.index = static_cast<std::uint64_t>(status.st_ino);
    return InputOpening::opened;
}

bool read_input(InputFile& input, std::uint8_t* into, std::size_t count)
{
    while (count > 0) {
        const ssize_t got = read(static_cast<int>(input.handle), into, count);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        into += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

void close_input(InputFile& input)
{
    if (input.handle >= 0) {
        close(static_cast<int>(input.handle));
        input.handle = -1;
    }
}

OutputCheck check_output(const Path& path, const InputFile& input, OutputTarget& target)
{
    const char* const name = path.native.c_str();
    target.path = path.native;
    struct stat status {};
    if (lstat(name, &status) != 0) {
        return is_absent(errno) ? OutputCheck::usable : OutputCheck::uncheckable;
    }
    const bool symbolic_link = S_ISLNK(status.st_mode);
    if (symbolic_link && stat(name, &status) != 0) {
        // A dangling link: the file it names is made like any new output, so that a failed run
        // leaves nothing there either. The link stays.
        if (!is_absent(errno) || !missing_link_destination(path.native, target.path)) {
            return OutputCheck::uncheckable;
        }
        target.kind = OutputKind::absent;
        return OutputCheck::usable;
    }
    if (static_cast<std::uint64_t>(status.st_dev) == input.device &&
        static_cast<std::uint64_t>(status.st_ino) == input.index) {
        return OutputCheck::is_input;
    }
    struct stat standard_output {};
    if (fstat(STDOUT_FILENO, &standard_output) != 0) {
        return OutputCheck::uncheckable;
    }
    if ((S_ISREG(standard_output.st_mode) || S_ISFIFO(standard_output.st_mode)) &&
        standard_output.st_dev == status.st_dev && standard_output.st_ino == status.st_ino) {
        return OutputCheck::is_standard_output;
    }
    if (!S_ISREG(status.st_mode)) {
        target.kind = OutputKind::other;
        return OutputCheck::usable;
    }
    if (symbolic_link) {
        // The file the link leads to is replaced; the link stays.
        char* const resolved = realpath(name, nullptr);
        if (resolved == nullptr) {
            return OutputCheck::uncheckable;
        }
        target.path = resolved;
        std::free(resolved);
    }
    target.kind = OutputKind::regular_file;
    target.mode = static_cast<std::uint32_t>(status.st_mode & 0777);
    target.owner = static_cast<std::uint32_t>(status.st_uid);
    target.group = static_cast<std::uint32_t>(status.st_gid);
    return OutputCheck::usable;
}

bool create_output(const OutputTarget& target, std::uint64_t length, OutputFile& output)
{
    output.path = target.path;
    const char* const name = target.path.c_str();
    constexpr int direct_flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC;
    if (target.kind == OutputKind::other) {
        const int descriptor = open_retrying(name, direct_flags, 0666);
        output.handle = descriptor;
        return descriptor >= 0;
    }
    // A file that the user may not write is not replaced either.
    if (target.kind == OutputKind::regular_file && faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) {
        return false;
    }

    const std::string directory = directory_part(target.path);
    bool write_in_place = target.kind == OutputKind::regular_file && !may_rename_over(target, directory);
    const InterruptionsHeld held = hold_interruptions();
    int descriptor = -1;
    for (int attempt = 0; attempt < 100 && descriptor < 0 && !write_in_place; ++attempt) {
        output.new_path = directory + fresh_name();
        // 0666 less the umask, as for any file the user creates.
        descriptor = open_retrying(output.new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (descriptor < 0 && errno != EEXIST) {
            write_in_place = target.kind == OutputKind::regular_file && (errno == EACCES || errno == EPERM);
            break;
        }
    }
    if (descriptor >= 0) {
        unfinished_path.store(output.new_path.c_str());
    } else if (write_in_place) {
        // No new file can be made beside it (a directory that is not writable), or none could
        // be put in its place: the target itself is written, and emptied if the run fails.
        output.new_path.clear();
        output.empty_on_failure = true;
        descriptor = open_retrying(name, direct_flags, 0666);
        unfinished_descriptor.store(descriptor);
    } else {
        output.new_path.clear();
    }
    output.handle = descriptor;
    release_interruptions(held);
    if (descriptor < 0) {
        return false;
    }

    if (!output.new_path.empty() && target.kind == OutputKind::regular_file) {
        // The replacement keeps the permission bits of the file it replaces and, where the
        // user may give it, its owner and group.
        if (fchmod(descriptor, static_cast<mode_t>(target.mode)) != 0) {
            discard_output(output);
            return false;
        }
        if (target.owner != geteuid() || target.group != getegid()) {
            // Only root may give a file away; anyone may keep its group if they belong to it.
            if (fchown(descriptor, static_cast<uid_t>(target.owner), static_cast<gid_t>(target.group)) != 0) {
                static_cast<void>(fchown(descriptor, static_cast<uid_t>(-1), static_cast<gid_t>(target.group)));
            }
        }
    }
#ifdef SM2WAV_HAVE_FALLOCATE
    // Reserving the whole length at once lets the file system lay the output out in large
    // extents. KEEP_SIZE leaves the length to the writes, so a failed run never shows a
    // full-length file.
    int reserved;
    do {
        reserved = fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
    } while (reserved != 0 && errno == EINTR);
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        discard_output(output);
        return false;
    }
#else
    static_cast<void>(length);
#endif
    return true;
}

bool write_output(OutputFile& output, const std::uint8_t* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t written = write(static_cast<int>(output.handle), bytes, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool commit_output(OutputFile& output)
{
    const int descriptor = static_cast<int>(output.handle);
    output.handle = -1;
    if (output.new_path.empty()) {
        forget_unfinished();
        if (close(descriptor) != 0) {
            if (output.empty_on_failure) {
                static_cast<void>(truncate(output.path.c_str(), 0));
            }
            return false;
        }
        return true;
    }
    if (close(descriptor) != 0) {
        unlink(output.new_path.c_str());
        forget_unfinished();
        return false;
    }
    const InterruptionsHeld held = hold_interruptions();
    const bool renamed = rename(output.new_path.c_str(), output.path.c_str()) == 0;
    if (!renamed) {
        unlink(output.new_path.c_str());
    }
    forget_unfinished();
    release_interruptions(held);
    return renamed;
}

void discard_output(OutputFile& output)
{
    const int descriptor = static_cast<int>(output.handle);
    output.handle = -1;
    if (output.empty_on_failure && descriptor >= 0) {
        static_cast<void>(ftruncate(descriptor, 0));
    }
    if (descriptor >= 0) {
        close(descriptor);
    }
    if (!output.new_path.empty()) {
        unlink(output.new_path.c_str());
    }
    forget_unfinished();
}

int main(int argc, char* argv[])
{
    std::vector<Path> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.push_back({argv[i], argv[i]});
    }
    return run_sm2wav(arguments);
}
