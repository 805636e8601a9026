// The Windows side of the standard streams as input and output, and of reading and writing
// what is streamed: an input read to its end, an output whose header is completed last.
#include "os/os.h"
#include "os/win32/internal.h"
#include "core/read_loop.h"
#include "core/wav_header.h"

#include <algorithm>
#include <cstring>

using namespace win32;

namespace {

bool is_console(HANDLE handle)
{
    DWORD mode = 0;
    return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}

bool usable(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// A positional read or write moves a synchronous handle's position: `call` runs, and the
// position is put back after it, for whatever the handle's next user reads or writes. False if
// `call` failed or the position could not be learnt or restored (`error` then says why).
template <class Call>
bool keeping_position(HANDLE file, SystemError& error, Call&& call)
{
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT)) {
        error = GetLastError();
        return false;
    }
    bool done = call();
    if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN) && done) {
        error = GetLastError();
        done = false;
    }
    return done;
}

// The place of a positional ReadFile or WriteFile on a synchronous handle.
OVERLAPPED at_offset(std::uint64_t at)
{
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(at);
    place.OffsetHigh = static_cast<DWORD>(at >> 32);
    return place;
}

// The most that one ReadFile or WriteFile is asked for.
DWORD call_size(std::size_t wanted)
{
    return static_cast<DWORD>(std::min<std::size_t>(wanted, DWORD{1} << 30));
}

} // namespace

InputOpening open_standard_input(InputFile& input)
{
    const HANDLE standard_input = GetStdHandle(STD_INPUT_HANDLE);
    if (!usable(standard_input)) {
        input.error = GetLastError();
        return InputOpening::unreadable;
    }
    if (is_console(standard_input)) {
        return InputOpening::terminal;
    }
    // A copy, so that closing the input leaves the process its standard input.
    HANDLE copy = INVALID_HANDLE_VALUE;
    const HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, standard_input, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        input.error = GetLastError();
        return InputOpening::unreadable;
    }
    if (GetFileType(copy) == FILE_TYPE_DISK) {
        // Measured from where the caller left it to the end, like a named file.
        LARGE_INTEGER size{};
        LARGE_INTEGER start{};
        FileIdentity identity;
        if (!GetFileSizeEx(copy, &size) || !SetFilePointerEx(copy, LARGE_INTEGER{}, &start, FILE_CURRENT) ||
            !identify(copy, identity)) {
            input.error = GetLastError();
            CloseHandle(copy);
            return InputOpening::unreadable;
        }
        input.length = size.QuadPart > start.QuadPart ? static_cast<std::uint64_t>(size.QuadPart - start.QuadPart) : 0;
        input.start = static_cast<std::uint64_t>(start.QuadPart);
        input.device = identity.volume;
        input.index = identity.index;
        note_input_times(copy, input);
    } else {
        input.streamed = true; // a pipe, or the null device
    }
    input.handle = as_integer(copy);
    return InputOpening::opened;
}

bool is_standard_input(const InputFile& input)
{
    const HANDLE standard_input = GetStdHandle(STD_INPUT_HANDLE);
    FileIdentity identity;
    return usable(standard_input) && GetFileType(standard_input) == FILE_TYPE_DISK && !input.streamed &&
           identify(standard_input, identity) && same_file(identity, FileIdentity{input.device, input.index});
}

std::int64_t read_some(InputFile& input, std::uint8_t* into, std::size_t count)
{
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count, DWORD{1} << 30));
    DWORD now = 0;
    if (!ReadFile(as_handle(input.handle), into, wanted, &now, nullptr)) {
        // A pipe whose writer has gone has ended, as a pipe does on POSIX.
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE) {
            return 0;
        }
        input.error = error;
        return -1;
    }
    return now;
}

std::int64_t read_some_at(InputFile& input, std::uint8_t* into, std::size_t count, std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count, DWORD{1} << 30));
    DWORD now = 0;
    if (!ReadFile(as_handle(input.handle), into, wanted, &now, &at)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) {
            return 0;
        }
        input.error = error;
        return -1;
    }
    return now;
}


bool read_input_up_to(InputFile& input, std::uint8_t* into, std::size_t count, std::size_t& got)
{
    return read_until_full(into, count, got, [&input](std::uint8_t* at, std::size_t wanted, std::size_t) {
        return read_some(input, at, wanted);
    });
}

StandardOutputOpening open_standard_output(const InputFile& input, OutputFile& output)
{
    const HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!usable(standard_output)) {
        output.error = GetLastError();
        return StandardOutputOpening::failed;
    }
    if (is_console(standard_output)) {
        return StandardOutputOpening::terminal;
    }
    if (GetFileType(standard_output) == FILE_TYPE_DISK) {
        FileIdentity identity;
        LARGE_INTEGER origin{};
        if (!identify(standard_output, identity) ||
            !SetFilePointerEx(standard_output, LARGE_INTEGER{}, &origin, FILE_CURRENT)) {
            output.error = GetLastError();
            return StandardOutputOpening::failed;
        }
        if (input.handle != -1 && !input.streamed && same_file(identity, FileIdentity{input.device, input.index})) {
            return StandardOutputOpening::is_input;
        }
        output.origin = static_cast<std::uint64_t>(origin.QuadPart);
    }
    output.handle = as_integer(standard_output);
    output.target.kind = OutputKind::other;
    return StandardOutputOpening::opened;
}

bool output_is_rewritable(const OutputFile& output)
{
    if (output.target.kind != OutputKind::other) {
        return true; // a new file, or a regular file written in place
    }
    return GetFileType(as_handle(output.handle)) == FILE_TYPE_DISK;
}

bool rewrite_output(OutputFile& output, std::uint64_t offset, const std::uint8_t* bytes, std::size_t count)
{
    const HANDLE file = as_handle(output.handle);
    return keeping_position(file, output.error, [&] {
        const std::size_t held = output.in_place ? held_back_count(offset, count) : 0;
        if (held > 0) {
            std::memcpy(output.held_back.data() + offset, bytes, held);
        }
        const std::uint64_t start = output.origin + offset + held;
        return write_until_done(bytes + held, count - held,
                                [&](const std::uint8_t* from, std::size_t wanted, std::size_t done) -> std::int64_t {
                                    OVERLAPPED place = at_offset(start + done);
                                    DWORD written = 0;
                                    if (!WriteFile(file, from, call_size(wanted), &written, &place) || written == 0) {
                                        output.error = written == 0 && GetLastError() == 0 ? ERROR_WRITE_FAULT
                                                                                           : GetLastError();
                                        return -1;
                                    }
                                    return written;
                                });
    });
}

bool read_output_back(OutputFile& output, std::uint64_t offset, std::uint8_t* into, std::size_t count)
{
    // A target written in place was opened to be written only; the handle that checked it reads
    // the same file.
    const HANDLE file = as_handle(output.in_place ? output.target.existing : output.handle);
    const std::uint64_t start = output.origin + offset;
    return keeping_position(file, output.error, [&] {
        std::size_t got = 0;
        return read_until_full(into, count, got, [&](std::uint8_t* at, std::size_t wanted, std::size_t done) -> std::int64_t {
            OVERLAPPED place = at_offset(start + done);
            DWORD now = 0;
            if (!ReadFile(file, at, call_size(wanted), &now, &place) || now == 0) {
                output.error = now == 0 && GetLastError() == 0 ? ERROR_HANDLE_EOF : GetLastError();
                return -1; // the output is never shorter than what is read back of it
            }
            return now;
        });
    });
}

StandardOutput standard_error_kind()
{
    // The Shift_JIS line, whatever the console: a console may show it in its own code page.
    return StandardOutput::not_terminal;
}
