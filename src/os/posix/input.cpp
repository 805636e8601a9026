// The POSIX input: opening the file that the walk found, refusing what others may have planted,
// and reading it.
#include "os/os.h"
#include "os/posix/internal.h"
#include "os/posix/walk.h"
#include "core/read_loop.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether the file found or opened at the end of the walk is a second name, where others may
// write, of a file that not everyone may read: anyone who may write there could have made it.
bool is_foreign_hard_link(const WalkedPath& walked, const struct stat& file)
{
    return S_ISREG(file.st_mode) && !may_read_input(walked.trust, walked.holder,
                                                    {static_cast<std::uint32_t>(file.st_mode & 0777),
                                                     static_cast<std::uint64_t>(file.st_nlink)});
}

// Opens the input that the walk found, in the folder it holds (or a descriptor link through its
// path), and lets go of the walk, whose folder the input keeps (--rm removes it from there, by
// that name); -1 with errno telling why not.
int open_walked_input(const Path& path, WalkEnd walk, WalkedPath& walked, InputFile& input)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer, perhaps for ever.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int descriptor = -1;
    if (walk == WalkEnd::reached && walked.found) {
        descriptor = retrying_openat(walked.folder, walked.name.c_str(), flags | O_NOFOLLOW);
    } else if (walk == WalkEnd::magic_link) {
        descriptor = open_retrying(path.native.c_str(), flags);
    } else {
        errno = walk == WalkEnd::failed && walked.error != 0 ? walked.error : ENOENT;
    }
    const int opening_error = errno;
    if (descriptor >= 0 && walk == WalkEnd::reached) {
        input.folder = walked.folder;
        input.name = walked.name;
        walked.folder = -1;
    }
    release_walk(walked);
    errno = opening_error;
    return descriptor;
}

// Why an input that could not be opened (`error`) is refused.
InputOpening judge_unopened_input(const Path& path, int error, InputFile& input)
{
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

// What the input opened at `descriptor` is, and how it is read: measured, or streamed.
// `foreign_hard_link` is judged on the file opened, whatever was there at the look.
InputOpening judge_opened_input(int descriptor, const struct stat& status, bool foreign_hard_link, InputFile& input)
{
    if (S_ISDIR(status.st_mode)) {
        return InputOpening::directory;
    }
    if (foreign_hard_link) {
        return InputOpening::hard_link;
    }
    if (S_ISREG(status.st_mode)) {
        input.length = static_cast<std::uint64_t>(status.st_size);
        return InputOpening::opened;
    }
    if (S_ISBLK(status.st_mode)) {
        const off_t end = lseek(descriptor, 0, SEEK_END);
        input.length = static_cast<std::uint64_t>(end);
        return end < 0 || lseek(descriptor, 0, SEEK_SET) != 0 ? InputOpening::not_seekable : InputOpening::opened;
    }
    if (isatty(descriptor) != 0) {
        return InputOpening::terminal;
    }
    if (S_ISFIFO(status.st_mode)) {
        // Read like any pipe once a writer comes; the first read waits for one, so that a run
        // that refuses the input never waits.
        input.streamed = true;
        input.awaiting_writer = true;
        return InputOpening::opened;
    }
    if (S_ISCHR(status.st_mode)) {
        input.streamed = true;
        return InputOpening::opened;
    }
    return InputOpening::not_seekable;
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
    if (const InputOpening refused = input_link_refusal(walk, walked); refused != InputOpening::opened) {
        release_walk(walked);
        return refused;
    }
    if (walk == WalkEnd::magic_link && walked.replaced_link) {
        return InputOpening::replaced_link; // not opened through the path: the kernel would follow the new link
    }
    const int descriptor = open_walked_input(path, walk, walked, input);
    if (descriptor < 0) {
        return judge_unopened_input(path, errno, input);
    }
    struct stat status {};
    InputOpening opening = InputOpening::opened;
    if (fstat(descriptor, &status) != 0) {
        input.error = static_cast<SystemError>(errno);
        opening = InputOpening::unreadable;
    } else {
        opening = judge_opened_input(descriptor, status, walk == WalkEnd::reached && is_foreign_hard_link(walked, status),
                                     input);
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
    take_opened_input(input, descriptor, status, walked.trust.way);
    return InputOpening::opened;
}

bool read_input_beginning(InputFile& input, std::uint8_t* into, std::size_t count)
{
    return read_input_at(input, 0, into, count);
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
