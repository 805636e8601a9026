// The Windows side of the times that an output keeps from its input (last write, last access
// and creation), of an output written through to the disk and read back (--verify), and of an
// input removed once its output is proven (--rm).
#include "os/os.h"
#include "os/win32/internal.h"

using namespace win32;

namespace {

// 100 ns steps from 1601-01-01 to 1970-01-01.
constexpr std::int64_t steps_before_1970 = 116444736000000000;
constexpr std::int64_t steps_a_second = 10000000;

FileTime file_time_of(const LARGE_INTEGER& steps)
{
    const std::int64_t since_1970 = steps.QuadPart - steps_before_1970;
    std::int64_t seconds = since_1970 / steps_a_second;
    std::int64_t rest = since_1970 % steps_a_second;
    if (rest < 0) {
        --seconds;
        rest += steps_a_second;
    }
    return {seconds, static_cast<std::uint32_t>(rest * 100)};
}

FILETIME windows_time_of(const FileTime& time)
{
    const std::int64_t steps = time.seconds * steps_a_second + time.nanoseconds / 100 + steps_before_1970;
    FILETIME converted{};
    converted.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(steps));
    converted.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(steps) >> 32);
    return converted;
}

bool basic_information(HANDLE file, FILE_BASIC_INFO& information)
{
    return GetFileInformationByHandleEx(file, FileBasicInfo, &information, sizeof information) != 0;
}

} // namespace

namespace win32 {

void note_input_times(HANDLE file, InputFile& input)
{
    FILE_BASIC_INFO information{};
    if (!basic_information(file, information)) {
        return; // nothing known: the output keeps the times it gets
    }
    input.times.modified = file_time_of(information.LastWriteTime);
    input.times.accessed = file_time_of(information.LastAccessTime);
    input.times.created = file_time_of(information.CreationTime);
    input.changed = file_time_of(information.ChangeTime);
}

FileTime modified_time_of(HANDLE file)
{
    FILE_BASIC_INFO information{};
    return basic_information(file, information) ? file_time_of(information.LastWriteTime) : FileTime{};
}

void give_kept_times(HANDLE file, const OutputFile& output)
{
    if (!output.keeps_times) {
        return;
    }
    const FILETIME created = windows_time_of(output.times.created);
    const FILETIME accessed = windows_time_of(output.times.accessed);
    const FILETIME written = windows_time_of(output.times.modified);
    if (!SetFileTime(file, &created, &accessed, &written)) {
        return; // a file system or a file that takes no times keeps its own: no run fails for that
    }
}

void give_kept_times_by_name(const OutputFile& output)
{
    if (!output.keeps_times) {
        return;
    }
    const HANDLE file = CreateFileW(output.target.name.c_str(), FILE_WRITE_ATTRIBUTES, share_all, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        give_kept_times(file, output);
        CloseHandle(file);
    }
}

} // namespace win32

bool read_existing_output(const OutputTarget& target, std::uint8_t* into, std::size_t count)
{
    std::size_t got = 0;
    while (got < count) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(got);
        DWORD now = 0;
        if (!ReadFile(as_handle(target.existing), into + got, static_cast<DWORD>(count - got), &now, &at) || now == 0) {
            return false;
        }
        got += now;
    }
    return true;
}

bool sync_output(OutputFile& output)
{
    // Windows has no call that drops a file's cached pages; written through, it is read back
    // as the disk holds it as far as the system lets a program see.
    if (!FlushFileBuffers(as_handle(output.handle))) {
        output.error = GetLastError();
        return false;
    }
    return true;
}

InputRemoval remove_input(InputFile& input, SystemError& error)
{
    FILE_BASIC_INFO now{};
    LARGE_INTEGER length{};
    const HANDLE held = as_handle(input.handle);
    if (!basic_information(held, now) || !GetFileSizeEx(held, &length) ||
        static_cast<std::uint64_t>(length.QuadPart) != input.length ||
        !(file_time_of(now.LastWriteTime) == input.times.modified) || !(file_time_of(now.ChangeTime) == input.changed)) {
        return InputRemoval::changed;
    }
    // Opened by its name, then checked to be the file that was read, and removed through that
    // handle: a file put at the name meanwhile is never the one removed.
    const HANDLE named = CreateFileW(input.name.c_str(), DELETE | FILE_READ_ATTRIBUTES, share_all, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? InputRemoval::changed : InputRemoval::failed;
    }
    FileIdentity identity;
    InputRemoval removal = InputRemoval::removed;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!identify(named, identity) || !same_file(identity, {input.device, input.index})) {
        removal = InputRemoval::changed;
    } else if (!SetFileInformationByHandle(named, FileDispositionInfo, &disposition, sizeof disposition)) {
        error = GetLastError();
        removal = InputRemoval::failed;
    }
    CloseHandle(named);
    return removal;
}
