// The Windows side of a batch run (sm2wav --each): processors, the patterns that cmd.exe
// leaves to the program, paths in the output folder, and the waiting and stopping of the main
// thread while the workers convert.
#include "os/os.h"
#include "os/win32/internal.h"
#include "core/output_name.h"

#include <algorithm>
#include <bit>

using namespace win32;

namespace {

constexpr std::wstring_view separators = L"\\/:";

// Where the folder part of `path` ends: after its last separator, or 0.
std::size_t name_start(const std::wstring& path)
{
    return ::name_start<wchar_t>(path, separators);
}

// The characters that make a pattern, after a \\?\ prefix, whose ? is no wildcard.
std::wstring_view pattern_part(const std::wstring& path)
{
    std::wstring_view text = path;
    if (text.starts_with(L"\\\\?\\")) {
        text.remove_prefix(4);
    }
    return text;
}

bool same_letter(wchar_t one, wchar_t other)
{
    return same_letter_ignoring_case(one, other);
}

// Whether `name` matches `pattern` (* any run, ? any one character), case ignored as the file
// system ignores it. The system's own matching also tries the short 8.3 names, by which
// "*.raw" would find "x.rawdata" too; this check keeps what the long name matches.
bool matches(std::wstring_view pattern, std::wstring_view name)
{
    return matches_pattern(pattern, name, PatternForm::cmd, true, same_letter);
}

// Opens `path` to learn its identity, whether a file or a folder.
bool identity_of(const std::wstring& path, FileIdentity& identity)
{
    const HANDLE file = CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool identified = identify(file, identity);
    CloseHandle(file);
    return identified;
}

} // namespace

unsigned available_processors()
{
    // The processors this process may run on (start /affinity, a job object), not the machine's.
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
    }
    const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return active > 0 ? active : 1;
}

Path argument_path(const NativeChar* argument)
{
    return {argument, shown_name(in_ansi_code_page(argument), NameEncoding::controls_only)};
}

std::string console_text(const Path& path)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, path.native.data(), static_cast<int>(path.native.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.native.data(), static_cast<int>(path.native.size()), text.data(), size,
                        nullptr, nullptr);
    return text;
}

bool is_file_pattern(const Path& argument)
{
    return pattern_part(argument.native).find_first_of(L"*?") != std::wstring_view::npos;
}

bool expand_file_pattern(const Path& pattern, std::vector<NativeString>& found)
{
    const std::size_t start = name_start(pattern.native);
    const std::wstring folder = pattern.native.substr(0, start);
    const std::wstring_view name_pattern = std::wstring_view(pattern.native).substr(start);
    if (pattern_part(folder).find_first_of(L"*?") != std::wstring_view::npos) {
        return false; // only the last component may hold a pattern, as in cmd.exe
    }
    WIN32_FIND_DATAW entry{};
    const HANDLE search = FindFirstFileExW(pattern.native.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::vector<std::wstring> names;
    do {
        const std::wstring_view name = entry.cFileName;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && matches(name_pattern, name)) {
            names.emplace_back(name);
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    // Ordinal order of the UTF-16 names: the same on every system, whatever the file system's
    // own order or the user's language.
    std::sort(names.begin(), names.end());
    for (const std::wstring& name : names) {
        found.push_back(folder + name);
    }
    return !names.empty();
}

bool measure_regular_file(const Path& path, std::uint64_t& length)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.native.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return false;
    }
    length = std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
    return true;
}

// The folder is looked at once, not held: each output is reached by its path, as a one-file
// run's is, with the checks that check_output makes along it.
OutputFolderOpening open_output_folder(const Path& path, OutputFolder& folder, SystemError& error)
{
    folder = OutputFolder{};
    folder.path = path;
    const DWORD attributes = GetFileAttributesW(path.native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = GetLastError();
        return OutputFolderOpening::unusable;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = ERROR_DIRECTORY;
        return OutputFolderOpening::unusable;
    }
    return OutputFolderOpening::opened; // what the folder's permissions allow, each file's creation tells
}

bool output_place(const Path& path, std::uint64_t& device, std::uint64_t& index, NativeString& name)
{
    // The folder and the name, even where a file is there already: two hard links to one
    // file are two outputs, each replaced by a file of its own.
    FileIdentity identity;
    const std::size_t start = name_start(path.native);
    const std::wstring folder = start == 0 ? std::wstring(L".") : path.native.substr(0, start);
    // A batch's outputs mostly share one folder, looked at once, before any file is made.
    thread_local std::wstring last_folder;
    thread_local FileIdentity last_identity;
    if (folder == last_folder) {
        identity = last_identity;
    } else if (identity_of(folder, identity)) {
        last_folder = folder;
        last_identity = identity;
    } else {
        return false;
    }
    name = name_as_compared(path.native.substr(start));
    device = identity.volume;
    index = identity.index;
    return true;
}

NativeString name_as_compared(NativeString name)
{
    // Names that differ only in case are one file.
    return upcase_as_file_system(name);
}

void prepare_progress_wakeup()
{
    progress_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

void signal_progress()
{
    SetEvent(progress_event);
}

void wait_for_progress(int milliseconds)
{
    if (progress_event == nullptr) {
        Sleep(10);
        return;
    }
    WaitForSingleObject(progress_event, milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds));
}

void end_interrupted(int)
{
    // As the default handler ends a run on Ctrl-C or Ctrl-Break.
    remove_unfinished_outputs();
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}
