// The Windows side of a run: the process, its arguments, the console and the input. The output
// is in the output_*.cpp files. Every name goes to the wide (UTF-16) calls exactly as the command
// line gave it, so any file name opens whatever the ANSI code page; only messages use that
// code page.
#include "os/os.h"
#include "core/progress.h"
#include "os/win32/internal.h"
#include "core/output_name.h"
#include "core/devices.h"
#include "core/read_loop.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include <fcntl.h>
#include <io.h>

namespace win32 {

WorkerOutput worker_outputs[max_batch_workers + 1];
HANDLE progress_event = nullptr;

void remove_unfinished_outputs()
{
    for (WorkerOutput& output : worker_outputs) {
        // A worker held in a write that does not return keeps its lock; its new file, marked
        // for deletion as nearly every one is, still goes with the process.
        bool taken = false;
        for (int attempt = 0; attempt < 100 && !(taken = TryAcquireSRWLockExclusive(&output.lock)); ++attempt) {
            Sleep(10);
        }
        if (!taken) {
            continue;
        }
        const Interruptible& interruptible = output.state;
        if (interruptible.unfinished_name != nullptr) {
            // The new file is open with FILE_SHARE_DELETE, so it can go while a worker holds it.
            DeleteFileW(interruptible.unfinished_name);
        }
        if (interruptible.unfinished_in_place != INVALID_HANDLE_VALUE) {
            SetFilePointerEx(interruptible.unfinished_in_place, LARGE_INTEGER{}, nullptr, FILE_BEGIN);
            SetEndOfFile(interruptible.unfinished_in_place);
        }
        // The lock stays taken, so that thread writes and renames nothing more before the
        // process ends.
    }
}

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

bool identity_at(const std::wstring& path, FileIdentity& identity)
{
    const HANDLE file = CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool identified = identify(file, identity);
    CloseHandle(file); // opened for no access
    return identified;
}

bool same_file(const FileIdentity& one, const FileIdentity& other)
{
    return one.index == other.index && (one.volume == other.volume || one.volume == 0 || other.volume == 0);
}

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
    if (WideCharToMultiByte(CP_ACP, 0, text.data(), wide_length, converted.data(), length, nullptr, nullptr) !=
        length) {
        return {};
    }
    return converted;
}

} // namespace win32

using namespace win32;

namespace {

void erase_progress_line()
{
    char blanks[160];
    const std::size_t width = std::min(standard_error_progress_width.load(), sizeof blanks - 2);
    DWORD written = 0;
    if (width > 0) {
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), blanks, static_cast<DWORD>(erase_progress_text(blanks, width)),
                  &written, nullptr); // a progress line left on the console would stand before the prompt
    }
}

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    // A batch stops at the first Ctrl-C or Ctrl-Break: its workers finish or discard the file
    // they hold, and the main thread prints what was committed before it ends the run. A
    // closing console gives no time for that.
    int none = 0;
    if (event != CTRL_CLOSE_EVENT && batch_running.load() &&
        batch_interruption.compare_exchange_strong(none, static_cast<int>(event) + 1)) {
        SetEvent(progress_event);
        return TRUE;
    }
    if (!batch_running.load() && batch_interruption.load() == 0) {
        AcquireSRWLockExclusive(&worker_outputs[0].lock);
        if (worker_outputs[0].state.committed) {
            // The output is in place and the report is being printed: the run ends as it would have.
            ReleaseSRWLockExclusive(&worker_outputs[0].lock);
            return TRUE;
        }
        ReleaseSRWLockExclusive(&worker_outputs[0].lock);
    }
    // A new file marked for deletion goes when the process ends and its handle closes. FALSE
    // hands the event on to the default handler, which ends the process as the event would have.
    remove_unfinished_outputs();
    erase_progress_line();
    return FALSE;
}

} // namespace

SystemError out_of_memory_error()
{
    return ERROR_NOT_ENOUGH_MEMORY;
}

void end_run_without_memory(const char* message, std::size_t size, int status)
{
    erase_progress_line();
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, static_cast<DWORD>(size), &written, nullptr);
    remove_unfinished_outputs();
    ExitProcess(static_cast<UINT>(status));
}

std::string describe_error(SystemError error)
{
    // US English where the system has it, so that messages read alike on every installation;
    // otherwise the system's own language rather than nothing.
    wchar_t text[1024];
    DWORD length = 0;
    for (const DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
        length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, language,
                                text, static_cast<DWORD>(std::size(text)), nullptr);
        if (length > 0) {
            break;
        }
    }
    std::wstring description(text, length);
    while (!description.empty() && (description.back() == L'.' || description.back() == L' ' ||
                                     description.back() == L'\r' || description.back() == L'\n' ||
                                     description.back() == L'\t')) {
        const bool period = description.back() == L'.';
        description.pop_back();
        if (period) {
            break; // one final period goes, as the message adds its own; "..." keeps the rest
        }
    }
    std::string shown = in_ansi_code_page(description);
    return error == 0 || shown.empty() ? "error " + std::to_string(error) : shown;
}

bool is_lack_of_resources(SystemError error)
{
    return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
           error == ERROR_NO_SYSTEM_RESOURCES;
}

bool prepare_process()
{
    // Files are opened as handles, never as C descriptors, so none can take the place of a
    // missing standard stream. The size report's Shift_JIS bytes and the usage text pass as
    // they are.
    const int standard_output = _fileno(stdout);
    if (standard_output >= 0) {
        _setmode(standard_output, _O_BINARY);
    }
    // The samples of `-` pass unchanged as well.
    const int standard_input = _fileno(stdin);
    if (standard_input >= 0) {
        _setmode(standard_input, _O_BINARY);
    }
    // Should the handler not be installed, an interruption still removes a new file marked for
    // deletion, which is nearly every run; refusing to run would protect nothing more.
    static_cast<void>(SetConsoleCtrlHandler(on_console_event, TRUE));
    return true;
}

NameEncoding name_encoding()
{
    return NameEncoding::controls_only; // every byte of an ANSI code page past ASCII is text
}

const char* manual_reference()
{
    return "See README.md in the zip for the full manual.\n";
}

Path default_output_path(const Path& input)
{
    std::wstring output = wav_path_beside<wchar_t>(input.native, L"\\/:");
    std::string shown = shown_name(in_ansi_code_page(output), NameEncoding::controls_only);
    return {std::move(output), std::move(shown)};
}

StandardOutput standard_output_kind()
{
    // Only a console has a console mode: a pipe, a file or NUL fails the call.
    DWORD mode = 0;
    const HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    return standard_output != nullptr && standard_output != INVALID_HANDLE_VALUE &&
                   GetConsoleMode(standard_output, &mode)
               ? StandardOutput::windows_console
               : StandardOutput::not_terminal;
}

SystemError standard_output_error()
{
    // The C library's failed write and the console's call both leave the system's code here.
    return GetLastError();
}

bool standard_error_is_terminal()
{
    DWORD mode = 0;
    const HANDLE standard_error = GetStdHandle(STD_ERROR_HANDLE);
    return standard_error != nullptr && standard_error != INVALID_HANDLE_VALUE && GetConsoleMode(standard_error, &mode);
}

bool write_to_console(std::string_view text)
{
    // The console takes UTF-16 whatever its code page, so Japanese shows on any of them. The
    // whole text is checked first, then written in pieces through a buffer here, cut where a
    // character begins: a run that has run out of memory still writes its lines.
    if (text.empty()) {
        return true;
    }
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0) <=
        0) {
        return false;
    }
    // Whatever went to the standard output through the C library goes first.
    if (std::fflush(stdout) != 0) {
        return false;
    }
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    wchar_t wide[1024]; // a UTF-8 piece never takes more UTF-16 units than it has bytes
    while (!text.empty()) {
        std::size_t piece = std::min(text.size(), std::size(wide));
        while (piece < text.size() && piece > 0 && (static_cast<unsigned char>(text[piece]) & 0xC0) == 0x80) {
            --piece; // not within a character
        }
        const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(piece),
                                               wide, static_cast<int>(std::size(wide)));
        if (length <= 0) {
            return false;
        }
        text.remove_prefix(piece);
        const wchar_t* next = wide;
        DWORD left = static_cast<DWORD>(length);
        while (left > 0) {
            DWORD written = 0;
            if (!WriteConsoleW(console, next, left, &written, nullptr) || written == 0) {
                return false;
            }
            next += written;
            left -= written;
        }
    }
    return true;
}

namespace win32 {

InputOpening take_opened_file(HANDLE file, std::wstring name, InputFile& input)
{
    InputOpening opening = InputOpening::opened;
    LARGE_INTEGER length{};
    FileIdentity identity;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &length)) {
        opening = InputOpening::not_seekable; // the console, NUL, a pipe
    } else if (!identify(file, identity)) {
        input.error = GetLastError();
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
    input.name = std::move(name);
    note_input_times(file, input);
    return InputOpening::opened;
}

std::wstring verbatim_name_in(const std::wstring& folder, std::wstring_view name)
{
    // The folder's own full path: GetFullPathNameW maps a last component named like a device
    // to the device, so it is given the folder ("takes\." for "takes"), never the name.
    const std::wstring here = join_path<wchar_t>(folder, L".", L"\\/:", L'\\');
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(here.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) {
            return {};
        }
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length);
    }
    return verbatim_path(join_path<wchar_t>(full, name, L"\\/", L'\\'));
}

std::wstring verbatim_form_of(const std::wstring& path)
{
    const std::size_t start = name_start<wchar_t>(path, L"\\/:");
    return verbatim_name_in(path.substr(0, start), std::wstring_view(path).substr(start));
}

} // namespace win32

namespace {

// A name that Windows keeps for a device ("aux.raw", "nul .raw") given for a file that is on
// the disk: opened through the \\?\ form of its full path, which no device name is taken from,
// and kept only when that is a disk file. INVALID_HANDLE_VALUE where there is no such file,
// and the name is then opened as it is, as the device it names.
HANDLE open_file_named_like_a_device(const std::wstring& path, std::wstring& verbatim)
{
    verbatim = verbatim_form_of(path);
    if (verbatim.empty()) {
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE file = CreateFileW(verbatim.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    bool directory = true;
    FILE_STANDARD_INFO information{};
    if (file != INVALID_HANDLE_VALUE && GetFileType(file) == FILE_TYPE_DISK &&
        GetFileInformationByHandleEx(file, FileStandardInfo, &information, sizeof information)) {
        directory = information.Directory != FALSE;
    }
    if (file != INVALID_HANDLE_VALUE && directory) {
        CloseHandle(file); // opened for reading, nothing read
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

} // namespace

InputOpening open_input(const Path& path, InputFile& input)
{
    const wchar_t* const name = path.native.c_str();
    if (is_windows_reserved_name(path.native) && !is_windows_namespace_path(path.native)) {
        std::wstring verbatim;
        if (const HANDLE file = open_file_named_like_a_device(path.native, verbatim); file != INVALID_HANDLE_VALUE) {
            return take_opened_file(file, std::move(verbatim), input);
        }
    }
    // Without backup semantics CreateFileW fails on a directory, telling nothing about why.
    const DWORD attributes = GetFileAttributesW(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return InputOpening::directory;
    }
    const HANDLE file =
        CreateFileW(name, GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        input.error = GetLastError();
        return InputOpening::unreadable;
    }
    return take_opened_file(file, path.native, input);
}

bool read_input_beginning(InputFile& input, std::uint8_t* into, std::size_t count)
{
    return read_input_at(input, 0, into, count);
}

bool read_input_at(InputFile& input, std::uint64_t offset, std::uint8_t* into, std::size_t count)
{
    // A read at an offset moves a synchronous handle's position too: it is put back after.
    const HANDLE file = as_handle(input.handle);
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT)) {
        input.error = GetLastError();
        return false;
    }
    std::size_t got = 0;
    const bool read = read_until_full(into, count, got, [&input, offset](std::uint8_t* at, std::size_t wanted,
                                                                         std::size_t done) {
        return read_some_at(input, at, wanted, input.start + offset + done);
    });
    if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) {
        input.error = GetLastError();
        return false;
    }
    if (read) {
        input.error = 0; // where it ended early
    }
    return read && got == count;
}

void close_input(InputFile& input)
{
    if (input.handle != -1) {
        CloseHandle(as_handle(input.handle));
        input.handle = -1;
    }
}

bool is_missing_file(SystemError error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}
