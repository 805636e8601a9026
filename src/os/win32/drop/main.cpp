// sm2wav-drop.exe: the target that Explorer users drop recordings and folders on. Explorer
// starts it directly with every dropped path as an argument, so no shell ever reads the
// names: & ( ) ^ % ! reach it as they are. It runs `sm2wav --each --` (sm2wav.exe beside it)
// with those paths passed on exactly, then waits for a key so that the messages can be read
// before the window closes; sm2wav.exe itself never waits. Paths that would not fit one command
// line (32,767 characters, some 445 long paths) go in a list instead, which sm2wav reads with
// --files-from: still one run, with one collision check and one summary.
#include "core/windows_command_line.h"

#include <string>
#include <string_view>

#include <windows.h>

namespace {

constexpr const wchar_t* nothing_dropped =
    L"Drop raw recordings or folders of them on sm2wav-drop.exe: each recording is converted to a WAVE file "
    L"beside it, the folders whole.\r\n";
constexpr const wchar_t* press_a_key = L"Press any key to continue . . . ";
constexpr const wchar_t* not_started = L"Error: sm2wav.exe, which should be beside sm2wav-drop.exe, could not be "
                                       L"started: ";
constexpr const wchar_t* list_not_written = L"Error: the list of the dropped files could not be written: ";
constexpr const wchar_t* not_a_name = L"Error: a dropped path is not valid UTF-16, which a list cannot carry.\r\n";

// The longest command line that CreateProcessW takes, its final NUL included.
constexpr std::size_t longest_command_line = 32767;

void show(const std::wstring& text)
{
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (!WriteConsoleW(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
        // Not a console (a test's pipe): UTF-8 bytes.
        const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                             nullptr, nullptr);
        std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                            nullptr);
        WriteFile(error, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
}

std::wstring system_reason(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring reason = length > 0 ? std::wstring(text, length) : L"error " + std::to_wstring(error);
    LocalFree(text);
    while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' || reason.back() == L'.')) {
        reason.pop_back();
    }
    return reason;
}

// The path of sm2wav.exe in this program's own folder.
std::wstring converter_path()
{
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    const std::size_t folder_end = path.find_last_of(L"\\/");
    return path.substr(0, folder_end == std::wstring::npos ? 0 : folder_end + 1) + L"sm2wav.exe";
}

// Waits for a key on the console, or for a line or the end of a standard input that is not one.
void wait_for_a_key()
{
    show(press_a_key);
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode)) {
        FlushConsoleInputBuffer(input);
        INPUT_RECORD record{};
        DWORD got = 0;
        while (ReadConsoleInputW(input, &record, 1, &got) && got == 1 &&
               !(record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)) {
        }
    } else {
        char byte = 0;
        DWORD got = 0;
        ReadFile(input, &byte, 1, &got, nullptr);
    }
    show(L"\r\n");
}

// The dropped paths in UTF-8, each ended by a NUL, as --files-from -0 reads them; false where
// one is no valid UTF-16.
bool list_of(int argc, wchar_t** argv, std::string& list)
{
    for (int at = 1; at < argc; ++at) {
        const int length = static_cast<int>(std::wstring_view(argv[at]).size());
        const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argv[at], length, nullptr, 0, nullptr,
                                             nullptr);
        if (size <= 0 && length > 0) {
            return false;
        }
        const std::size_t start = list.size();
        list.resize(start + static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argv[at], length, list.data() + start, size, nullptr,
                            nullptr);
        list += '\0';
    }
    return true;
}

// Writes the dropped paths into a new file in the folder for temporary files, whose path
// `list_path` gets; false, with the reason shown, where it cannot.
bool write_list(int argc, wchar_t** argv, std::wstring& list_path)
{
    std::string list;
    if (!list_of(argc, argv, list)) {
        show(not_a_name);
        return false;
    }
    wchar_t folder[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    const DWORD folder_length = GetTempPathW(MAX_PATH + 1, folder);
    if (folder_length == 0 || folder_length > MAX_PATH || GetTempFileNameW(folder, L"s2w", 0, path) == 0) {
        show(list_not_written + system_reason(GetLastError()) + L".\r\n");
        return false;
    }
    list_path = path;
    const HANDLE file =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    DWORD written = 0;
    const bool complete = file != INVALID_HANDLE_VALUE &&
                          WriteFile(file, list.data(), static_cast<DWORD>(list.size()), &written, nullptr) &&
                          written == list.size();
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    if (!complete) {
        DeleteFileW(path);
        show(list_not_written + system_reason(error) + L".\r\n");
    }
    return complete;
}

// The command line that runs sm2wav on the dropped paths: given as arguments where they fit
// one, else in a list written for it (`list_path`). False where neither can be made.
bool converter_command(const std::wstring& converter, int argc, wchar_t** argv, std::wstring& command,
                       std::wstring& list_path)
{
    command = quoted_argument<wchar_t>(converter) + L" --each --";
    for (int at = 1; at < argc; ++at) {
        command += L' ';
        command += quoted_argument<wchar_t>(argv[at]);
    }
    if (command.size() < longest_command_line) {
        return true;
    }
    if (!write_list(argc, argv, list_path)) {
        return false;
    }
    command = quoted_argument<wchar_t>(converter) + L" --each -0 --files-from " + quoted_argument<wchar_t>(list_path);
    return true;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        show(nothing_dropped);
        wait_for_a_key();
        return 1;
    }
    const std::wstring converter = converter_path();
    std::wstring command;
    std::wstring list_path;
    if (!converter_command(converter, argc, argv, command, list_path)) {
        wait_for_a_key();
        return 1;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    DWORD status = 1;
    if (CreateProcessW(converter.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        show(not_started + system_reason(GetLastError()) + L".\r\n");
    }
    if (!list_path.empty()) {
        DeleteFileW(list_path.c_str());
    }
    wait_for_a_key();
    return static_cast<int>(status);
}
