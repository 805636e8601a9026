// The output made and written: a new file beside the target, marked for deletion until it is
// complete, or where no new file can be made there, the target itself.
#include "os/os.h"
#include "os/batch_outputs.h"
#include "core/output_name.h"
#include "core/wav_header.h"
#include "os/win32/output.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace win32 {

thread_local bool delete_on_close = false;

std::wstring fresh_name()
{
    static std::atomic<std::uint64_t> counter{0}; // the workers of a batch draw names at once
    LARGE_INTEGER ticks{};
    QueryPerformanceCounter(&ticks); // cannot fail on Windows XP and later
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return new_file_name<wchar_t>(std::uint64_t{GetCurrentProcessId()} << 40 ^ static_cast<std::uint64_t>(ticks.QuadPart) ^
                                  (std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime) << 7 ^
                                  ++counter * 0x9E3779B97F4A7C15u);
}

std::wstring directory_part(const std::wstring& path)
{
    const std::size_t separator = path.find_last_of(L"\\/");
    if (separator != std::wstring::npos) {
        return path.substr(0, separator + 1);
    }
    if (path.size() >= 2 && path[1] == L':') {
        return path.substr(0, 2);
    }
    return {};
}

bool mark_for_deletion(HANDLE file, bool marked)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

} // namespace win32

using namespace win32;

namespace {

// NUL, the console, a directory: opened and written directly, as before.
OutputStep open_directly(OutputFile& output)
{
    constexpr DWORD direct_share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const HANDLE file = CreateFileW(output.target.name.c_str(), GENERIC_WRITE, direct_share, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        output.error = GetLastError();
        return OutputStep::failed;
    }
    output.handle = as_integer(file);
    return OutputStep::done;
}

// A file that the user may not write is not replaced either. Opening it for writing tells,
// changes nothing, and gives the handle that writes it in place should that be needed. False,
// with the reason, where the target may not be written; `writable` stays invalid where no
// earlier file is there.
bool open_for_writing(OutputFile& output, HANDLE& writable)
{
    writable = INVALID_HANDLE_VALUE;
    if (output.target.kind != OutputKind::regular_file) {
        return true;
    }
    writable = CreateFileW(output.target.name.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = writable == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    // Gone since it was checked: another run writing the same output is putting its own
    // in place, which is examined when this one is complete.
    if (writable == INVALID_HANDLE_VALUE && !is_absent(error)) {
        output.error = error;
        return false;
    }
    return true;
}

// Creates the new file beside the target under a fresh name. On failure, `error` says why and
// the output has no new name.
HANDLE make_new_file(OutputFile& output, DWORD& error)
{
    const std::wstring directory = directory_part(output.target.name);
    HANDLE file = INVALID_HANDLE_VALUE;
    error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < fresh_names_tried; ++attempt) {
        output.new_name = directory + fresh_name();
        // DELETE access, to mark it for deletion; others may delete it, for the handler's
        // fallback removal by name.
        // Read as well: a stream that outgrows its RIFF header moves its samples up.
        file = CreateFileW(output.new_name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            return file;
        }
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    output.new_name.clear();
    return INVALID_HANDLE_VALUE;
}

// The new file becomes the output, marked for deletion or else known to the console handler
// by its name, so that an interruption leaves none of it.
void take_new_file(OutputFile& output, HANDLE file)
{
    delete_on_close = mark_for_deletion(file, true);
    if (!delete_on_close) {
        worker_outputs[worker_slot].state.unfinished_name = output.new_name.c_str();
    }
    output.handle = as_integer(file);
}

// Whether an earlier input of this batch put its output at the target's name (one that the file
// system takes as another's, such as the short 8.3 name of a long one): refused before a byte
// is written.
bool is_earlier_output(const OutputTarget& target)
{
    const HeldOutputNames names;
    return batch_output_at(target.device, target.index) == RunOutput::earlier;
}

// No new file can be made beside it (a folder that is not writable): the target itself is
// written through `writable`, and emptied if the run fails. Closes `writable` unless done.
OutputStep write_in_place(OutputFile& output, HANDLE writable)
{
    // No two workers of a batch write one file at once (hard links to one file, names that the
    // file system takes as one): an earlier input's is a collision. The claim may wait for a
    // later input's worker, so it is made before this worker's lock is taken.
    if (const HeldOutputNames names;
        claim_batch_output_in_place(output.target.device, output.target.index) == RunOutput::earlier) {
        CloseHandle(writable); // nothing was written through it
        return OutputStep::changed;
    }
    AcquireSRWLockExclusive(&worker_outputs[worker_slot].lock);
    OutputStep step = OutputStep::done;
    FileIdentity identity;
    if (!identify(writable, identity)) {
        output.error = GetLastError();
        step = OutputStep::failed;
    } else if (!same_file(identity, {output.target.device, output.target.index})) {
        step = OutputStep::changed;
    } else if (!SetEndOfFile(writable)) {
        output.error = GetLastError();
        step = OutputStep::failed;
    }
    if (step == OutputStep::done) {
        output.in_place = true;
        output.handle = as_integer(writable);
        worker_outputs[worker_slot].state.unfinished_in_place = writable;
    } else {
        CloseHandle(writable); // nothing was written through it
        end_batch_in_place_claim();
    }
    ReleaseSRWLockExclusive(&worker_outputs[worker_slot].lock);
    return step;
}

// Writes all of `bytes` where the output's file position is.
bool write_all(OutputFile& output, const std::uint8_t* bytes, std::size_t count)
{
    while (count > 0) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count, DWORD{1} << 30));
        DWORD written = 0;
        if (!WriteFile(as_handle(output.handle), bytes, wanted, &written, nullptr)) {
            output.error = GetLastError();
            return false;
        }
        if (written == 0) {
            output.error = ERROR_WRITE_FAULT; // a write that takes nothing and says nothing
            return false;
        }
        bytes += written;
        count -= written;
        output.written += written;
    }
    return true;
}

} // namespace

OutputStep create_output(OutputTarget& target, std::uint64_t length, OutputFile& output)
{
    // No space is reserved beforehand: Wine refuses FileAllocationInfo, and a 256 MiB run there
    // was no faster for trying it.
    static_cast<void>(length);
    output.target = target;
    target.existing = -1; // the output holds it now
    if (output.target.kind == OutputKind::other) {
        return open_directly(output);
    }
    if (output.target.kind == OutputKind::regular_file && is_earlier_output(output.target)) {
        close_existing(output.target);
        return OutputStep::changed;
    }
    HANDLE writable = INVALID_HANDLE_VALUE;
    if (!open_for_writing(output, writable)) {
        close_existing(output.target);
        return OutputStep::failed;
    }

    // Under this worker's lock from the new file's creation until the console handler can find
    // it; the target written in place takes the lock itself, once it is claimed.
    AcquireSRWLockExclusive(&worker_outputs[worker_slot].lock);
    DWORD error = ERROR_SUCCESS;
    const HANDLE file = make_new_file(output, error);
    if (file != INVALID_HANDLE_VALUE) {
        take_new_file(output, file);
    }
    ReleaseSRWLockExclusive(&worker_outputs[worker_slot].lock);
    OutputStep step = OutputStep::done;
    if (file != INVALID_HANDLE_VALUE) {
        if (writable != INVALID_HANDLE_VALUE) {
            CloseHandle(writable); // nothing was written through it
        }
    } else if (writable != INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED) {
        step = write_in_place(output, writable);
    } else {
        output.error = error;
        step = OutputStep::failed;
        if (writable != INVALID_HANDLE_VALUE) {
            CloseHandle(writable); // nothing was written through it
        }
    }
    if (step != OutputStep::done) {
        close_existing(output.target);
    }
    return step;
}

bool write_output(OutputFile& output, const std::uint8_t* bytes, std::size_t count)
{
    // Under the lock, so that once an interruption has emptied or removed the output, nothing
    // more is written to it.
    AcquireSRWLockExclusive(&worker_outputs[worker_slot].lock);
    bool written_all = true;
    const std::size_t held = output.in_place ? held_back_count(output.written, count) : 0;
    if (held > 0) {
        constexpr std::uint8_t zeros[sizeof output.held_back]{};
        std::memcpy(output.held_back.data() + output.written, bytes, held);
        written_all = write_all(output, zeros, held);
        bytes += held;
        count -= held;
    }
    written_all = written_all && write_all(output, bytes, count);
    ReleaseSRWLockExclusive(&worker_outputs[worker_slot].lock);
    return written_all;
}
