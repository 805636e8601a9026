// The Windows side of a run. Every name goes to the wide (UTF-16) calls exactly as the command
// line gave it, so any file name opens whatever the ANSI code page; only messages use that
// code page.
#include "driver.h"
#include "os.h"
#include "output_name.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <io.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What an interruption must remove: the unfinished new file, or the handle of a target written
// directly, which is emptied. The console control handler runs on a thread of its own, so the
// lock keeps it from meeting an output that is half written, half closed or half renamed.
SRWLOCK output_lock = SRWLOCK_INIT;
const wchar_t* unfinished_path = nullptr;
HANDLE unfinished_handle = INVALID_HANDLE_VALUE;

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    AcquireSRWLockExclusive(&output_lock);
    if (unfinished_path != nullptr) {
        // The new file is open with FILE_SHARE_DELETE, so it can go while the main thread holds it.
        DeleteFileW(unfinished_path);
    }
    if (unfinished_handle != INVALID_HANDLE_VALUE) {
        SetFilePointerEx(unfinished_handle, LARGE_INTEGER{}, nullptr, FILE_BEGIN);
        SetEndOfFile(unfinished_handle);
    }
    // The lock stays taken, so the main thread writes and renames nothing more, and FALSE hands
    // the event on to the default handler, which ends the process as the event would have.
    return FALSE;
}

HANDLE as_handle(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t as_integer(HANDLE handle)
{
    return reinterpret_cast<std::intptr_t>(handle);
}

// The bytes that the narrow command line would have given for `text`: the ANSI code page,
// with the same best-fit replacements for characters it cannot hold.
std::string in_ansi_code_page(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    const int wide_length = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_ACP, 0, text.data(), wide_length, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return {};
    }
    std::string converted(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), wide_length, converted.data(), length, nullptr, nullptr);
    return converted;
}

// Tells one file from every other one. A volume of 0 is one that could not be learnt.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
};

bool identify(HANDLE file, FileIdentity& identity)
{
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(file, &information)) {
        identity.volume = information.dwVolumeSerialNumber;
        identity.index = std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
        return true;
    }
    // Wine gives a standard stream that the shell redirected to a file a handle whose volume
    // it cannot name; the file id still tells the file.
    FILE_ID_INFO id{};
    if (!GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
        return false;
    }
    identity.volume = id.VolumeSerialNumber & 0xFFFFFFFFu; // the part that the serial number above holds
    std::memcpy(&identity.index, id.FileId.Identifier, sizeof identity.index);
    return true;
}

// Where a volume is not known, the index alone decides, which errs towards refusing the run.
bool same_file(const FileIdentity& one, const FileIdentity& other)
{
    return one.index == other.index && (one.volume == other.volume || one.volume == 0 || other.volume == 0);
}

bool is_directory(HANDLE file, bool& directory)
{
    FILE_STANDARD_INFO information{};
    if (!GetFileInformationByHandleEx(file, FileStandardInfo, &information, sizeof information)) {
        return false;
    }
    directory = information.Directory != FALSE;
    return true;
}

// Whether opening failed because nothing is there. A name that the file system refuses
// (wildcards, "<", "|") counts too: no file can be reached by it, so it leads neither to the
// input nor anywhere else, and creating the output under it fails as it always did.
bool is_absent(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

// A name no other run picks: the process id, the clocks and a counter. Creation with
// CREATE_NEW settles any collision anyway.
std::wstring fresh_name()
{
    static std::uint64_t counter = 0;
    LARGE_INTEGER ticks{};
    QueryPerformanceCounter(&ticks);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return new_file_name<wchar_t>(std::uint64_t{GetCurrentProcessId()} << 40 ^ static_cast<std::uint64_t>(ticks.QuadPart) ^
                                  (std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime) << 7 ^
                                  ++counter * 0x9E3779B97F4A7C15u);
}

// The directory part of `path`, ending in its separator, or the drive of "C:name".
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

// The path that the handle's file is reached by, through every link on the way.
bool final_path(HANDLE file, std::wstring& path)
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            return false;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            path = buffer;
            return true;
        }
        buffer.resize(length);
    }
}

// Empties a target that was written directly and could not be completed.
void empty_file(const std::wstring& path)
{
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, TRUNCATE_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
}

void forget_unfinished()
{
    unfinished_path = nullptr;
    unfinished_handle = INVALID_HANDLE_VALUE;
}

} // namespace

bool prepare_process()
{
    // Files are opened as handles, never as C descriptors, so none can take the place of a
    // missing standard stream. The size report's Shift_JIS bytes and the usage text pass as
    // they are.
    const int standard_output = _fileno(stdout);
    if (standard_output >= 0) {
        _setmode(standard_output, _O_BINARY);
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    return true;
}

bool is_help_option(const Path& argument)
{
    return argument.native == L"--help" || argument.native == L"-h" || argument.native == L"/?";
}

Path default_output_path(const Path& input)
{
    std::wstring output = wav_path_beside<wchar_t>(input.native, L"\\/:");
    std::string shown = in_ansi_code_page(output);
    return {std::move(output), std::move(shown)};
}

InputOpening open_input(const Path& path, InputFile& input)
{
    const wchar_t* const name = path.native.c_str();
    // Without backup semantics CreateFileW fails on a directory, telling nothing about why.
    const DWORD attributes = GetFileAttributesW(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return InputOpening::directory;
    }
    const HANDLE file =
        CreateFileW(name, GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return InputOpening::unreadable;
    }
    InputOpening opening = InputOpening::opened;
    LARGE_INTEGER length{};
    FileIdentity identity;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &length)) {
        opening = InputOpening::not_seekable; // the console, NUL, a pipe
    } else if (!identify(file, identity)) {
        opening = InputOpening::unreadable;
    }
    if (opening != InputOpening::opened) {
        CloseHandle(file);
        return opening;
    }
    input.handle = as_integer(file);
    input.length = static_cast<std::uint64_t>(length.QuadPart);
    input.device = identity.volume;
    input.index = identity.index;
    return InputOpening::opened;
}

bool read_input(InputFile& input, std::uint8_t* into, std::size_t count)
{
    while (count > 0) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count, DWORD{1} << 30));
        DWORD got = 0;
        if (!ReadFile(as_handle(input.handle), into, wanted, &got, nullptr) || got == 0) {
            return false;
        }
        into += got;
        count -= got;
    }
    return true;
}

void close_input(InputFile& input)
{
    if (input.handle != -1) {
        CloseHandle(as_handle(input.handle));
        input.handle = -1;
    }
}

OutputCheck check_output(const Path& path, const InputFile& input, OutputTarget& target)
{
    const wchar_t* const name = path.native.c_str();
    target.path = path.native;
    // No access rights: examining a file must not depend on being allowed to read or write
    // it, nor collide with how others share it. Backup semantics open directories too.
    HANDLE file = CreateFileW(name, 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // CON leads to the console only when opened for reading or for writing.
        file = CreateFileW(name, GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return is_absent(error) ? OutputCheck::usable : OutputCheck::uncheckable;
        }
    }
    OutputCheck check = OutputCheck::usable;
    FileIdentity identity;
    bool directory = false;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        target.kind = OutputKind::other; // NUL, the console: written directly, as before
    } else if (!identify(file, identity) || !is_directory(file, directory)) {
        check = OutputCheck::uncheckable;
    } else if (same_file(identity, FileIdentity{input.device, input.index})) {
        check = OutputCheck::is_input;
    } else if (directory) {
        target.kind = OutputKind::other; // opening it for writing fails, as it always did
    } else {
        target.kind = OutputKind::regular_file;
    }
    const HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (check == OutputCheck::usable && target.kind == OutputKind::regular_file && standard_output != nullptr &&
        standard_output != INVALID_HANDLE_VALUE && GetFileType(standard_output) == FILE_TYPE_DISK) {
        FileIdentity standard_identity;
        if (!identify(standard_output, standard_identity)) {
            check = OutputCheck::uncheckable;
        } else if (same_file(identity, standard_identity)) {
            check = OutputCheck::is_standard_output;
        }
    }
    const DWORD link_attributes = GetFileAttributesW(name);
    if (check == OutputCheck::usable && target.kind == OutputKind::regular_file &&
        (link_attributes == INVALID_FILE_ATTRIBUTES || (link_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
        // A symbolic link: the file it leads to is replaced and the link stays, as on POSIX.
        if (!final_path(file, target.path)) {
            check = OutputCheck::uncheckable;
        }
    }
    CloseHandle(file);
    return check;
}

bool create_output(const OutputTarget& target, std::uint64_t length, OutputFile& output)
{
    // No space is reserved beforehand: Wine refuses FileAllocationInfo, and a 256 MiB run there
    // was no faster for trying it.
    static_cast<void>(length);
    output.path = target.path;
    const wchar_t* const name = target.path.c_str();
    constexpr DWORD direct_share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (target.kind == OutputKind::other) {
        const HANDLE file =
            CreateFileW(name, GENERIC_WRITE, direct_share, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        output.handle = as_integer(file);
        return file != INVALID_HANDLE_VALUE;
    }
    if (target.kind == OutputKind::regular_file) {
        // A file that the user may not write is not replaced either. Opening it for writing
        // tells, and changes nothing.
        const HANDLE existing =
            CreateFileW(name, GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (existing == INVALID_HANDLE_VALUE) {
            return false;
        }
        CloseHandle(existing);
    }

    const std::wstring directory = directory_part(target.path);
    AcquireSRWLockExclusive(&output_lock);
    HANDLE file = INVALID_HANDLE_VALUE;
    bool write_in_place = false;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        output.new_path = directory + fresh_name();
        file = CreateFileW(output.new_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (file == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            write_in_place = target.kind == OutputKind::regular_file && error == ERROR_ACCESS_DENIED;
            break;
        }
    }
    if (file != INVALID_HANDLE_VALUE) {
        unfinished_path = output.new_path.c_str();
    } else if (write_in_place) {
        // No new file can be made beside it (a directory that is not writable): the target
        // itself is written, and emptied if the run fails.
        output.new_path.clear();
        output.empty_on_failure = true;
        file = CreateFileW(name, GENERIC_WRITE, direct_share, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        unfinished_handle = file;
    } else {
        output.new_path.clear();
    }
    output.handle = as_integer(file);
    ReleaseSRWLockExclusive(&output_lock);
    return file != INVALID_HANDLE_VALUE;
}

bool write_output(OutputFile& output, const std::uint8_t* bytes, std::size_t count)
{
    // Under the lock, so that once an interruption has emptied or removed the output, nothing
    // more is written to it.
    AcquireSRWLockExclusive(&output_lock);
    bool written_all = true;
    while (count > 0) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count, DWORD{1} << 30));
        DWORD written = 0;
        if (!WriteFile(as_handle(output.handle), bytes, wanted, &written, nullptr) || written == 0) {
            written_all = false;
            break;
        }
        bytes += written;
        count -= written;
    }
    ReleaseSRWLockExclusive(&output_lock);
    return written_all;
}

bool commit_output(OutputFile& output)
{
    const HANDLE file = as_handle(output.handle);
    output.handle = -1;
    AcquireSRWLockExclusive(&output_lock);
    bool committed = CloseHandle(file) != 0;
    if (output.new_path.empty()) {
        if (!committed && output.empty_on_failure) {
            empty_file(output.path);
        }
    } else {
        committed = committed && MoveFileExW(output.new_path.c_str(), output.path.c_str(), MOVEFILE_REPLACE_EXISTING);
        if (!committed) {
            DeleteFileW(output.new_path.c_str());
        }
    }
    forget_unfinished();
    ReleaseSRWLockExclusive(&output_lock);
    return committed;
}

void discard_output(OutputFile& output)
{
    const HANDLE file = as_handle(output.handle);
    output.handle = -1;
    AcquireSRWLockExclusive(&output_lock);
    if (file != INVALID_HANDLE_VALUE) {
        if (output.empty_on_failure) {
            SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN);
            SetEndOfFile(file);
        }
        CloseHandle(file);
    }
    if (!output.new_path.empty()) {
        DeleteFileW(output.new_path.c_str());
    }
    forget_unfinished();
    ReleaseSRWLockExclusive(&output_lock);
}

extern "C" int wmain(int argc, wchar_t* argv[])
{
    std::vector<Path> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.push_back({argv[i], in_ansi_code_page(argv[i])});
    }
    return run_sm2wav(arguments);
}
