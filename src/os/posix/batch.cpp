// The POSIX side of a batch run (sm2wav --each): processors, paths in the output folder, and
// the waiting and stopping of the main thread while the workers convert.
#include "os/os.h"
#include "core/names.h"
#include "os/posix/internal.h"
#include "os/posix/walk.h"
#include "core/output_name.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef SM2WAV_LINUX_CALLS
#include <sched.h>
#endif

unsigned available_processors()
{
#ifdef SM2WAV_LINUX_CALLS
    // The processors this process may run on (taskset, a container's cpuset), not the machine's.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    }
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

Path argument_path(const NativeChar* argument)
{
    return native_path(argument);
}

std::string console_text(const Path& path)
{
    return path.native;
}

bool is_file_pattern(const Path&)
{
    return false; // the shell has expanded patterns already
}

bool expand_file_pattern(const Path&, std::vector<NativeString>&)
{
    return false;
}

bool measure_regular_file(const Path& path, std::uint64_t& length)
{
    struct stat status {};
    if (stat(path.native.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    length = static_cast<std::uint64_t>(status.st_size);
    return true;
}

OutputFolderOpening open_output_folder(const Path& path, OutputFolder& folder, SystemError& error)
{
    folder = OutputFolder{};
    folder.path = path;
    // The folder itself is held, as the one that holds its "." entry.
    WalkedPath walked;
    switch (const WalkEnd end = walk_path(path.native + "/.", walked, nullptr, true)) {
    case WalkEnd::reached:
        break;
    case WalkEnd::foreign_link:
    case WalkEnd::shared_link:
    case WalkEnd::untrusted_folder_link:
        // The folder's own name is never the name written: no sticky folder's refusal.
        switch (output_link_refusal(end, walked)) {
        case LinkRefusal::untrusted_folder_link:
            return OutputFolderOpening::untrusted_folder_link;
        case LinkRefusal::shared_folder_link:
            return OutputFolderOpening::shared_folder_link;
        default:
            return OutputFolderOpening::untrusted_link;
        }
    case WalkEnd::magic_link:
        return walked.replaced_link ? OutputFolderOpening::replaced_link : OutputFolderOpening::misleading_link;
    case WalkEnd::failed:
        error = static_cast<SystemError>(walked.error);
        return OutputFolderOpening::unusable;
    }
    // As the effective user, who makes the files. Search alone: a folder that takes no new
    // file is still written as a one-file run writes it (an existing output in place), and
    // each file that cannot be made there says so itself.
    if (!walked.found || faccessat(walked.folder, ".", X_OK, AT_EACCESS) != 0) {
        error = static_cast<SystemError>(walked.found ? errno : ENOENT);
        release_walk(walked);
        return OutputFolderOpening::unusable;
    }
    folder.handle = walked.folder;
    folder.trust = walked.trust;
    return OutputFolderOpening::opened;
}

void release_output_folder(OutputFolder& folder)
{
    if (folder.handle >= 0) {
        close(static_cast<int>(folder.handle));
        folder.handle = -1;
    }
}

bool output_within(const OutputFolder& folder, const std::string& path, std::string& rest, WalkStart& start)
{
    const std::string& prefix = folder.path.native;
    if (folder.handle < 0 || path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::size_t begin = path.find_first_not_of('/', prefix.size());
    if (begin == std::string::npos || (begin == prefix.size() && !prefix.empty() && prefix.back() != '/')) {
        return false; // the folder itself, or a longer name that merely begins with the folder's
    }
    rest = path.substr(begin);
    start.folder = static_cast<int>(folder.handle);
    start.trust = folder.trust;
    return true;
}

bool identity_reached(const Path& path, std::uint64_t& device, std::uint64_t& index)
{
    struct stat status {};
    if (stat(path.native.c_str(), &status) != 0) {
        return false;
    }
    device = static_cast<std::uint64_t>(status.st_dev);
    index = static_cast<std::uint64_t>(status.st_ino);
    return true;
}

NativeString name_as_compared(NativeString name)
{
    // Whatever the host's own file systems do, a card may be FAT, where names that differ in
    // case alone are one file, and FUSE need not give stable file numbers to tell so later:
    // such names are one output in every run.
    for (char& c : name) {
        c = ascii_lower(c);
    }
    return name;
}

void wake_progress_waiter()
{
    const int saved = errno; // a signal handler leaves errno as it found it
    const char byte = 0;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    if (progress_pipe[1] >= 0 && write(progress_pipe[1], &byte, 1) < 0) {
        errno = saved;
    }
    errno = saved;
}

void prepare_progress_wakeup()
{
    // Neither end may block: a wake-up is never waited for, and draining stops when it is empty.
    // Without such a pipe the main thread looks again every few milliseconds instead.
    if (pipe(progress_pipe) == 0) {
        bool usable = true;
        for (const int end : progress_pipe) {
            usable = usable && fcntl(end, F_SETFL, O_NONBLOCK) == 0 && fcntl(end, F_SETFD, FD_CLOEXEC) == 0;
        }
        if (!usable) {
            close(progress_pipe[0]);
            close(progress_pipe[1]);
            progress_pipe[0] = progress_pipe[1] = -1;
        }
    } else {
        progress_pipe[0] = progress_pipe[1] = -1;
    }
}

void signal_progress()
{
    wake_progress_waiter();
}

void wait_for_progress(int milliseconds)
{
    pollfd readable{progress_pipe[0], POLLIN, 0};
    // EINTR: an interruption, which the caller reads next; without a pipe, a short sleep.
    poll(&readable, 1, progress_pipe[0] < 0 ? 10 : milliseconds);
    // A read that leaves room in the buffer has emptied the pipe: no second read to learn so.
    char drained[256];
    while (progress_pipe[0] >= 0 && read(progress_pipe[0], drained, sizeof drained) == sizeof drained) {
    }
}

void end_interrupted(int interruption)
{
    // The handler, called again, now takes the one-file path: it removes what a worker that
    // never came back from a blocking call still holds, then ends the run by this signal.
    batch_running.store(false);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, interruption);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(interruption);
    _exit(128 + interruption); // not reached: the handler ends the process by the signal
}
