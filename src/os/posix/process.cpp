// The POSIX side of a run: the process, its standard streams and signals. The input lives in
// input.cpp, the output in output_check.cpp, output_write.cpp and output_commit.cpp.
#include "os/os.h"
#include "os/posix/internal.h"
#include "os/posix/walk.h"
#include "core/output_name.h"
#include "core/read_loop.h"
#include "core/progress.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <langinfo.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

UnfinishedOutput unfinished_outputs[max_batch_workers + 1];
int progress_pipe[2] = {-1, -1};
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

namespace {

constexpr int interruptions[] = {SIGINT, SIGTERM, SIGHUP};

// While prepare_process puts in the handler of one interruption, before it knows whether the
// caller ignored that interruption: one that arrives then waits in `arrived_while_installing`.
std::atomic<int> being_installed{0};
std::atomic<int> arrived_while_installing{0};

// Standard output's buffer, given before anything is written, so that the C library does not
// look at the descriptor again (the run already knows whether it is a terminal).
char standard_output_buffer[4096];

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
    if (signal_number == being_installed.load()) {
        arrived_while_installing.store(signal_number);
        return; // dropped if the caller ignored it, taken again once that is known
    }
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

void ignore_interruptions(HeldInterruptions& held)
{
    if (batch_running.load()) {
        return; // later files of the batch are still to be removed when interrupted
    }
    if (held.held) {
        // A run without a batch has this one thread: an interruption that stays blocked until
        // the process ends is never taken, as if ignored, without three more calls.
        held.held = false;
        return;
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
    static const pid_t process = getpid();            // a run never forks
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return new_file_name<char>(static_cast<std::uint64_t>(process) << 40 ^ static_cast<std::uint64_t>(now.tv_nsec) ^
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

namespace {

// An interruption that the caller ignores (nohup, a background job) stays ignored. The handler
// goes in with one call that also returns what was there, and the ignoring goes back only
// where it was found; one that arrived in between is then dropped, or taken as it would have
// been.
void install_interruption_handler(int signal_number, const struct sigaction& action)
{
    being_installed.store(signal_number);
    struct sigaction previous {};
    const bool ignored = sigaction(signal_number, &action, &previous) == 0 && previous.sa_handler == SIG_IGN;
    if (ignored) {
        sigaction(signal_number, &previous, nullptr);
    }
    being_installed.store(0);
    if (arrived_while_installing.exchange(0) != 0 && !ignored) {
        std::raise(signal_number);
    }
}

} // namespace

bool prepare_process()
{
    // Opened read-only: a closed standard output stays one that cannot be written, so that a
    // lost size report is still reported, while no file of the run can take its descriptor.
    // One poll tells which of the three are closed (POLLNVAL) without waiting on any; where it
    // fails, each is asked on its own.
    struct pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    const bool polled = poll(standard, 3, 0) >= 0;
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        const bool closed = polled ? (standard[descriptor].revents & POLLNVAL) != 0
                                   : fcntl(descriptor, F_GETFD) == -1 && errno == EBADF;
        if (closed) {
            const int null_device = open_retrying("/dev/null", O_RDONLY);
            if (null_device != descriptor) {
                if (null_device >= 0) {
                    close(null_device);
                }
                return false;
            }
        }
    }

    // Line by line on a terminal, as the C library would choose after looking itself.
    std::setvbuf(stdout, standard_output_buffer,
                 standard_output_kind() == StandardOutput::not_terminal ? _IOFBF : _IOLBF,
                 sizeof standard_output_buffer);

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
        install_interruption_handler(signal_number, action);
    }
    return true;
}

// What the standard streams are does not change within a run (nothing puts another file at
// their descriptors, nor changes the locale): each is looked at once.
StandardOutput standard_output_kind()
{
    static const StandardOutput kind = terminal_kind(STDOUT_FILENO);
    return kind;
}

SystemError standard_output_error()
{
    return static_cast<SystemError>(errno);
}

bool standard_error_is_terminal()
{
    static const bool terminal = isatty(STDERR_FILENO) != 0;
    return terminal;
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

bool is_missing_file(SystemError error)
{
    return error == ENOENT;
}
