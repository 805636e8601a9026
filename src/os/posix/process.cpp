// The POSIX side of a run: the process, its standard streams and signals, and the input.
// The output lives in os_posix_output.cpp.
#include "app/batch.h"
#include "app/driver.h"
#include "os/os.h"
#include "os/posix/internal.h"
#include "os/posix/walk.h"
#include "core/output_name.h"
#include "core/read_loop.h"
#include "core/progress.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <mutex>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <langinfo.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

UnfinishedOutput unfinished_outputs[max_batch_workers + 1];
thread_local std::size_t worker_slot = 0;
std::atomic<bool> batch_running{false};
std::atomic<int> batch_interruption{0};
int progress_pipe[2] = {-1, -1};
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

namespace {

constexpr int interruptions[] = {SIGINT, SIGTERM, SIGHUP};

// A progress line left on the terminal would stand before the shell's prompt.
void erase_progress_line()
{
    char blanks[160];
    const std::size_t width = std::min(standard_error_progress_width.load(), sizeof blanks - 2);
    if (width > 0 && write(STDERR_FILENO, blanks, erase_progress_text(blanks, width)) < 0) {
        return; // nothing more can be done on the way out
    }
}

// Whatever a worker (or the one-file run) has not finished: a named new file goes, a file
// written in place is left empty. Safe in a signal handler.
void remove_unfinished_outputs()
{
    for (UnfinishedOutput& output : unfinished_outputs) {
        if (const char* const name = output.name.load()) {
            unlinkat(output.directory.load(), name, 0);
        }
        if (const int descriptor = output.descriptor.load(); descriptor >= 0) {
            empty_file(descriptor);
        }
    }
}

extern "C" void on_interruption(int signal_number)
{
    // A batch stops at the first interruption: its workers finish or discard the file they
    // hold, and the main thread prints what was committed before it ends the run.
    int none = 0;
    if (batch_running.load() && batch_interruption.compare_exchange_strong(none, signal_number)) {
        wake_progress_waiter();
        return;
    }
    erase_progress_line();
    remove_unfinished_outputs();
    // Ends the process the way the signal would have, so that a shell sees 128 + n. The
    // signal stays blocked until the handler returns, and is then taken with its default action.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

int open_retrying(const char* path, int flags, mode_t mode = 0)
{
    int descriptor;
    do {
        descriptor = open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

} // namespace

HeldInterruptions::HeldInterruptions()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal_number : interruptions) {
        sigaddset(&blocked, signal_number);
    }
    sigemptyset(&previous);
    // The calling thread's mask: what sigprocmask does in a process with threads is unspecified.
    held = pthread_sigmask(SIG_BLOCK, &blocked, &previous) == 0;
}

HeldInterruptions::~HeldInterruptions()
{
    release();
}

void HeldInterruptions::release()
{
    if (held) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        held = false;
    }
}

void ignore_interruptions()
{
    if (batch_running.load()) {
        return; // later files of the batch are still to be removed when interrupted
    }
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    for (const int signal_number : interruptions) {
        sigaction(signal_number, &ignored, nullptr);
    }
}

SystemError out_of_memory_error()
{
    return ENOMEM;
}

void end_run_without_memory(const char* message, std::size_t size, int status)
{
    // No interruption may remove the same files at once, on this thread at least; the others
    // end with the process.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    erase_progress_line();
    if (write(STDERR_FILENO, message, size) < 0) {
        // nothing more can be said; the outputs still go
    }
    remove_unfinished_outputs();
    _exit(status);
}

bool is_absent(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// The process id, the clock and a counter. Creation with O_EXCL settles any collision anyway.
std::string fresh_name()
{
    static std::atomic<std::uint64_t> counter{0}; // the workers of a batch draw names at once
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return new_file_name<char>(static_cast<std::uint64_t>(getpid()) << 40 ^ static_cast<std::uint64_t>(now.tv_nsec) ^
                               static_cast<std::uint64_t>(now.tv_sec) << 20 ^ ++counter * 0x9E3779B97F4A7C15u);
}

std::string describe_error(SystemError error)
{
    // Only LC_CTYPE follows the environment, so the text is the C library's English one. Some
    // C libraries build it in one buffer for the whole process, which workers share.
    static std::mutex one_at_a_time;
    const std::lock_guard<std::mutex> held(one_at_a_time);
    return error == 0 ? "unknown error" : std::strerror(static_cast<int>(error));
}

bool is_lack_of_resources(SystemError error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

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

StandardOutput standard_output_kind()
{
    return terminal_kind(STDOUT_FILENO);
}

SystemError standard_output_error()
{
    return static_cast<SystemError>(errno);
}

bool standard_error_is_terminal()
{
    return isatty(STDERR_FILENO) != 0;
}

bool write_to_console(std::string_view)
{
    return false; // a POSIX terminal is written like any standard output
}

const char* manual_reference()
{
    return "\nThe full manual: man sm2wav\n";
}

NameEncoding name_encoding()
{
    static const NameEncoding encoding = [] {
        const char* const codeset = std::setlocale(LC_CTYPE, "") != nullptr ? nl_langinfo(CODESET) : "";
        switch (terminal_for_codeset(codeset)) {
        case StandardOutput::shift_jis_terminal:
            return NameEncoding::shift_jis;
        case StandardOutput::euc_jp_terminal:
            return NameEncoding::euc_jp;
        default:
            return NameEncoding::utf8;
        }
    }();
    return encoding;
}

Path native_path(std::string native)
{
    // Printable ASCII reads alike in every encoding, so the locale is learnt only for the
    // names that need it.
    const bool ascii = std::all_of(native.begin(), native.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    std::string shown = shown_name(native, ascii ? NameEncoding::utf8 : name_encoding());
    return {std::move(native), std::move(shown)};
}

Path default_output_path(const Path& input)
{
    return native_path(wav_path_beside<char>(input.native, "/"));
}

namespace {

// Whether the file found or opened at the end of the walk is a second name, where others may
// write, of a file that not everyone may read: anyone who may write there could have made it.
bool is_foreign_hard_link(const WalkedPath& walked, const struct stat& file)
{
    return S_ISREG(file.st_mode) && !may_read_input(walked.trust, walked.holder,
                                                    {static_cast<std::uint32_t>(file.st_mode & 0777),
                                                     static_cast<std::uint64_t>(file.st_nlink)});
}

// The input's refusals of a link that the walk did not follow.
InputOpening judge_walked_input(WalkEnd walk, const WalkedPath& walked)
{
    if (walk == WalkEnd::foreign_link) {
        return (walked.holder.mode & S_ISVTX) != 0 ? InputOpening::foreign_link : InputOpening::shared_link;
    }
    if (walk == WalkEnd::untrusted_folder_link) {
        return InputOpening::untrusted_folder_link;
    }
    return InputOpening::opened;
}

} // namespace

InputOpening open_input(const Path& path, InputFile& input)
{
    // Nobody may lead a run through a link planted where others may write. The input opened is
    // the one the walk found, in the folder it holds, and must still be that file; only a
    // descriptor link under /proc, which names no file that a walk can reach (/dev/stdin on a
    // pipe), is opened through the path.
    WalkedPath walked;
    const WalkEnd walk = walk_path(path.native, walked);
    if (const InputOpening refused = judge_walked_input(walk, walked); refused != InputOpening::opened) {
        release_walk(walked);
        return refused;
    }
    // Without O_NONBLOCK, opening a FIFO would wait for a writer, perhaps for ever.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int descriptor = -1;
    if (walk == WalkEnd::reached && walked.found) {
        do {
            descriptor = openat(walked.folder, walked.name.c_str(), flags | O_NOFOLLOW);
        } while (descriptor < 0 && errno == EINTR);
    } else if (walk == WalkEnd::magic_link) {
        descriptor = open_retrying(path.native.c_str(), flags);
    } else {
        errno = walk == WalkEnd::failed && walked.error != 0 ? walked.error : ENOENT;
    }
    const int opening_error = errno;
    if (descriptor >= 0 && walk == WalkEnd::reached) {
        // Held while the input is: --rm removes it from this folder, by this name.
        input.folder = walked.folder;
        input.name = walked.name;
        walked.folder = -1;
    }
    release_walk(walked);
    errno = opening_error;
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
        input.error = static_cast<SystemError>(error);
        return InputOpening::unreadable;
    }
    struct stat status {};
    InputOpening opening = InputOpening::opened;
    if (fstat(descriptor, &status) != 0) {
        input.error = static_cast<SystemError>(errno);
        opening = InputOpening::unreadable;
    } else if (S_ISDIR(status.st_mode)) {
        opening = InputOpening::directory;
    } else if (walk == WalkEnd::reached && is_foreign_hard_link(walked, status)) {
        opening = InputOpening::hard_link; // judged on the file opened, whatever was there at the look
    } else if (S_ISREG(status.st_mode)) {
        input.length = static_cast<std::uint64_t>(status.st_size);
    } else if (S_ISBLK(status.st_mode)) {
        const off_t end = lseek(descriptor, 0, SEEK_END);
        if (end < 0 || lseek(descriptor, 0, SEEK_SET) != 0) {
            opening = InputOpening::not_seekable;
        }
        input.length = static_cast<std::uint64_t>(end);
    } else if (isatty(descriptor) != 0) {
        opening = InputOpening::terminal;
    } else if (S_ISFIFO(status.st_mode)) {
        // Read like any pipe once a writer comes; the first read waits for one, so that a run
        // that refuses the input never waits.
        input.streamed = true;
        input.awaiting_writer = true;
    } else if (S_ISCHR(status.st_mode)) {
        input.streamed = true;
    } else {
        opening = InputOpening::not_seekable;
    }
    if (opening == InputOpening::opened && fcntl(descriptor, F_SETFL, 0) != 0) {
        input.error = static_cast<SystemError>(errno);
        opening = InputOpening::unreadable;
    }
    if (opening != InputOpening::opened) {
        close(descriptor);
        close_input(input);
        return opening;
    }
    input.handle = descriptor;
    input.device = static_cast<std::uint64_t>(status.st_dev);
    input.index = static_cast<std::uint64_t>(status.st_ino);
    input.owner = static_cast<std::uint32_t>(status.st_uid);
    input.group = static_cast<std::uint32_t>(status.st_gid);
    if (S_ISREG(status.st_mode)) {
        input.permissions = static_cast<std::uint32_t>(status.st_mode & 0777);
        note_input_times(input, status);
    }
    return InputOpening::opened;
}

bool read_input(InputFile& input, std::uint8_t* into, std::size_t count)
{
    if (batch_interruption.load(std::memory_order_relaxed) != 0) {
        return false; // the file in progress is discarded rather than finished
    }
    std::size_t got = 0;
    if (!read_until_full(into, count, got, [&input](std::uint8_t* at, std::size_t wanted, std::size_t) {
            return read_some(input, at, wanted);
        })) {
        return false;
    }
    input.error = 0; // where it ended early
    return got == count;
}

bool read_input_beginning(InputFile& input, std::uint8_t* into, std::size_t count)
{
    std::size_t got = 0;
    if (!read_until_full(into, count, got, [&input](std::uint8_t* at, std::size_t wanted, std::size_t done) {
            return read_some_at(input, at, wanted, input.start + done);
        })) {
        return false;
    }
    input.error = 0; // where it ended early
    return got == count;
}

bool read_input_at(InputFile& input, std::uint64_t offset, std::uint8_t* into, std::size_t count)
{
    std::size_t got = 0;
    if (!read_until_full(into, count, got, [&input, offset](std::uint8_t* at, std::size_t wanted, std::size_t done) {
            return read_some_at(input, at, wanted, input.start + offset + done);
        })) {
        return false;
    }
    input.error = 0; // where it ended early
    return got == count;
}

void close_input(InputFile& input)
{
    if (input.handle >= 0) {
        close(static_cast<int>(input.handle));
        input.handle = -1;
    }
    if (input.folder >= 0) {
        close(static_cast<int>(input.folder));
        input.folder = -1;
    }
}

int main(int argc, char* argv[])
{
    return run_command_line({argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)});
}
