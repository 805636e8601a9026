// The POSIX side of the standard streams as input and output, and of reading and writing
// what is streamed: an input read to its end, an output whose header is completed last.
#include "os/os.h"
#include "os/posix/internal.h"
#include "core/read_loop.h"
#include "core/wav_header.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <tuple>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Waits until `descriptor` has something to read, or tells that its writer has been and gone;
// false, with `error` set, if the wait failed.
bool wait_for_data(int descriptor, SystemError& error)
{
    pollfd ready{descriptor, POLLIN, 0};
    int polled;
    do {
        polled = poll(&ready, 1, -1);
    } while (polled < 0 && errno == EINTR);
    if (polled < 0) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    return true;
}

// Widens a pipe to `widest` bytes, or as near as the system allows (an unprivileged process
// stops at fs.pipe-max-size, or at its share of pipe pages), halving down to one conversion
// block. A block then passes in one go rather than in the default 64 KiB pieces, each a wait
// for the program at the other end; an input pipe wider than a block also lets its writer run
// on while a block is converted. Only a help: a pipe left as it was still works.
void widen_pipe([[maybe_unused]] int descriptor, [[maybe_unused]] int widest)
{
#ifdef SM2WAV_LINUX_CALLS
    constexpr int block_bytes = 1 << 18;
    const int now = fcntl(descriptor, F_GETPIPE_SZ);
    for (int bytes = widest; bytes >= block_bytes && bytes > now; bytes /= 2) {
        if (fcntl(descriptor, F_SETPIPE_SZ, bytes) >= 0) {
            return;
        }
    }
#endif
}

// How wide an input pipe is made: four blocks.
constexpr int input_pipe_bytes = 1 << 20;
// An output pipe: one block, which the reader takes in one go.
constexpr int output_pipe_bytes = 1 << 18;

} // namespace

InputOpening open_standard_input(InputFile& input)
{
    struct stat status {};
    if (fstat(STDIN_FILENO, &status) != 0) {
        input.error = static_cast<SystemError>(errno);
        return InputOpening::unreadable;
    }
    if (S_ISDIR(status.st_mode)) {
        return InputOpening::directory;
    }
    if (isatty(STDIN_FILENO) != 0) {
        return InputOpening::terminal;
    }
    // A copy, so that closing the input leaves descriptor 0 to the process, where nothing else
    // can take its place.
    const int descriptor = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (descriptor < 0) {
        input.error = static_cast<SystemError>(errno);
        return InputOpening::unreadable;
    }
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
        // Measured from where the shell left it to the end: `sm2wav - out.wav < rec.raw` is rec.raw.
        const off_t start = lseek(descriptor, 0, SEEK_CUR);
        const off_t end = lseek(descriptor, 0, SEEK_END);
        if (start < 0 || end < 0 || lseek(descriptor, start, SEEK_SET) != start) {
            input.error = static_cast<SystemError>(errno);
            close(descriptor);
            return InputOpening::unreadable;
        }
        input.length = end > start ? static_cast<std::uint64_t>(end - start) : 0;
        input.start = static_cast<std::uint64_t>(start);
        if (S_ISREG(status.st_mode)) {
            input.permissions = static_cast<std::uint32_t>(status.st_mode & 0777); // the most a new output gets
            note_input_times(input, status);
        }
    } else if (S_ISSOCK(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        input.streamed = true;
        if (S_ISFIFO(status.st_mode)) {
            widen_pipe(descriptor, input_pipe_bytes);
        }
    } else {
        close(descriptor);
        return InputOpening::not_seekable;
    }
    input.handle = descriptor;
    input.device = static_cast<std::uint64_t>(status.st_dev);
    input.index = static_cast<std::uint64_t>(status.st_ino);
    input.owner = static_cast<std::uint32_t>(status.st_uid);
    input.group = static_cast<std::uint32_t>(status.st_gid);
    return InputOpening::opened;
}

bool is_standard_input(const InputFile& input)
{
    // What standard input is does not change within a run: looked at once, not for every
    // file of a batch.
    static const struct Identity {
        bool known;
        struct stat status;
    } standard_input = [] {
        Identity identity{};
        identity.known = fstat(STDIN_FILENO, &identity.status) == 0;
        return identity;
    }();
    return standard_input.known && same_file(identity_of(standard_input.status), {input.device, input.index});
}

std::int64_t read_some(InputFile& input, std::uint8_t* into, std::size_t count)
{
    const int descriptor = static_cast<int>(input.handle);
    for (;;) {
        const ssize_t now = read(descriptor, into, count);
        if (now >= 0) {
            return now;
        }
        const int error = errno;
        // A descriptor that whoever passed it left non-blocking is waited on, not given up.
        if (error == EINTR || ((error == EAGAIN || error == EWOULDBLOCK) && wait_for_data(descriptor, input.error))) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            input.error = static_cast<SystemError>(error);
        }
        return -1;
    }
}

std::int64_t read_some_at(InputFile& input, std::uint8_t* into, std::size_t count, std::uint64_t offset)
{
    const ssize_t now = pread_retrying(static_cast<int>(input.handle), into, count, offset);
    if (now < 0) {
        input.error = static_cast<SystemError>(errno);
    }
    return now;
}

bool read_input_up_to(InputFile& input, std::uint8_t* into, std::size_t count, std::size_t& got)
{
    if (input.awaiting_writer) {
        // Until a writer has come, a read of a FIFO would find the end at once; the kernel's
        // poll waits for one, and tells one that has already been and gone. Opening it again
        // to wait would miss such a writer and wait for ever.
        input.awaiting_writer = false;
        if (!wait_for_data(static_cast<int>(input.handle), input.error)) {
            got = 0;
            return false;
        }
    }
    return read_until_full(into, count, got, [&input](std::uint8_t* at, std::size_t wanted, std::size_t) {
        return read_some(input, at, wanted);
    });
}

StandardOutputOpening open_standard_output(const InputFile& input, OutputFile& output)
{
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0) {
        output.error = static_cast<SystemError>(errno);
        return StandardOutputOpening::failed;
    }
    if (isatty(STDOUT_FILENO) != 0) {
        return StandardOutputOpening::terminal;
    }
    if (S_ISREG(status.st_mode) && same_file(identity_of(status), {input.device, input.index})) {
        return StandardOutputOpening::is_input;
    }
    output.handle = STDOUT_FILENO;
    output.target.kind = OutputKind::other;
    if (S_ISFIFO(status.st_mode)) {
        widen_pipe(STDOUT_FILENO, output_pipe_bytes);
    }
    if (S_ISREG(status.st_mode)) {
        const off_t origin = lseek(STDOUT_FILENO, 0, SEEK_CUR);
        output.origin = origin > 0 ? static_cast<std::uint64_t>(origin) : 0;
    }
    return StandardOutputOpening::opened;
}

bool output_is_rewritable(const OutputFile& output)
{
    if (output.target.kind != OutputKind::other) {
        return true; // a new file, or a regular file written in place
    }
    const int descriptor = static_cast<int>(output.handle);
    struct stat status {};
    const int flags = fcntl(descriptor, F_GETFL);
    return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && flags >= 0 && (flags & O_APPEND) == 0;
}

bool rewrite_output(OutputFile& output, std::uint64_t offset, const std::uint8_t* bytes, std::size_t count)
{
    static_assert(held_back_size == std::tuple_size_v<decltype(output.held_back)>);
    const std::size_t held = output.in_place ? held_back_count(offset, count) : 0;
    if (held > 0) {
        std::memcpy(output.held_back.data() + offset, bytes, held);
    }
    const std::uint64_t at = output.origin + offset + held;
    return write_until_done(bytes + held, count - held,
                            [&output, at](const std::uint8_t* from, std::size_t wanted, std::size_t done) {
                                return written_or_failed(
                                    output, pwrite_retrying(static_cast<int>(output.handle), from, wanted, at + done));
                            });
}

bool read_output_back(OutputFile& output, std::uint64_t offset, std::uint8_t* into, std::size_t count)
{
    // A target written in place was opened to be written only; the descriptor that checked it
    // reads the same file.
    const int descriptor = static_cast<int>(output.in_place ? output.target.existing : output.handle);
    const std::uint64_t at = output.origin + offset;
    std::size_t got = 0;
    const bool read = read_until_full(into, count, got, [descriptor, at](std::uint8_t* to, std::size_t wanted, std::size_t done) {
        return pread_retrying(descriptor, to, wanted, at + done);
    });
    if (read && got == count) {
        return true;
    }
    output.error = static_cast<SystemError>(read ? EIO : errno); // shorter than this run wrote it
    return false;
}

StandardOutput standard_error_kind()
{
    static const StandardOutput kind = terminal_kind(STDERR_FILENO); // see standard_output_kind
    return kind;
}

StandardOutput terminal_kind(int descriptor)
{
    if (isatty(descriptor) == 0) {
        return StandardOutput::not_terminal;
    }
    // The codeset alone: messages stay in English whatever the locale says.
    if (std::setlocale(LC_CTYPE, "") == nullptr) {
        return terminal_for_codeset("");
    }
    return terminal_for_codeset(nl_langinfo(CODESET));
}
