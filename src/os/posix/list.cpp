// The POSIX side of --files-from: the list of inputs read whole, from a file or the standard input.
#include "os/os.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

// Appends to `bytes` without clearing it first, so a read that fails midway returns false and
// leaves there what had already arrived.
bool read_input_list(const Path& path, std::string& bytes, SystemError& error)
{
    // A file really named "-" can still be given as "./-".
    const bool from_standard_input = path.native == "-";
    const int descriptor = from_standard_input ? STDIN_FILENO : open(path.native.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    char block[65536];
    bool complete = false;
    for (;;) {
        const ssize_t got = read(descriptor, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // Taken before the close below, which may overwrite errno; the end of the input gives
            // 0.
            error = got < 0 ? static_cast<SystemError>(errno) : 0;
            complete = got == 0;
            break;
        }
        bytes.append(block, static_cast<std::size_t>(got));
    }
    // The standard input was not opened here, so it is left open.
    if (!from_standard_input) {
        close(descriptor);
    }
    return complete;
}
