// The Windows side of the folders given to --each: each folder listed with FindFirstFileExW. A
// reparse point that is a folder (a symbolic link, a junction, a mount point) is never entered,
// so no walk can loop; the folders of a mirrored tree are made one at a time, and one that turns
// out to be a reparse point is not written through.
#include "os/os.h"
#include "os/win32/internal.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace win32;

namespace {

constexpr std::wstring_view separators = L"\\/:";

bool identity_of_folder(const std::wstring& path, FileIdentity& identity)
{
    const HANDLE folder = CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool identified = identify(folder, identity);
    CloseHandle(folder);
    return identified;
}

void add_unreadable(Tree& tree, std::uint32_t folder, DWORD error)
{
    tree.files.push_back(tree_file(folder, static_cast<std::uint32_t>(error), TreeEntryKind::unreadable_folder));
}

// Reads the folder at `path` as `folder` of the tree: its files, then each subfolder in turn.
void read_folder(const TreeWalkRules& rules, Tree& tree, std::uint32_t folder, const std::wstring& path)
{
    FileIdentity identity;
    if (identity_of_folder(path, identity)) {
        tree.folders[folder].device = identity.volume;
        tree.folders[folder].index = identity.index;
    }
    WIN32_FIND_DATAW entry{};
    const std::wstring pattern = join_path<wchar_t>(path, L"*", separators, L'\\');
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        if (const DWORD error = GetLastError(); error != ERROR_FILE_NOT_FOUND) {
            add_unreadable(tree, folder, error);
        }
        return;
    }
    BasicListing<wchar_t> found;
    do {
        const std::wstring_view name = entry.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const bool is_folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (is_folder && (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            list_entry<wchar_t>(found, name, true);
        } else if (!is_folder && is_tree_input<wchar_t>(name, rules.name_pattern, true)) {
            list_entry<wchar_t>(found, name, false);
        }
    } while (FindNextFileW(search, &entry));
    const DWORD read_error = GetLastError();
    FindClose(search);
    add_listing(tree, folder, found, read_error != ERROR_NO_MORE_FILES ? read_error : 0);
    for (const BasicListing<wchar_t>::Found& sub_folder : found.folders) {
        const std::wstring_view name = listed_name(found, sub_folder);
        const std::wstring sub = join_path<wchar_t>(path, name, separators, L'\\');
        FileIdentity sub_identity;
        if (rules.skips_folder && identity_of_folder(sub, sub_identity) && sub_identity.volume == rules.skipped_device &&
            sub_identity.index == rules.skipped_index) {
            continue; // the output folder: its files are outputs, never inputs
        }
        std::uint32_t index = 0;
        if (!add_subfolder<wchar_t>(tree, folder, name, ERROR_BUFFER_OVERFLOW, index)) {
            break; // more folders than an entry can number
        }
        read_folder(rules, tree, index, sub);
    }
}

} // namespace

std::basic_string_view<NativeChar> path_separators()
{
    return separators;
}

NativeChar path_separator()
{
    return L'\\';
}

bool is_input_folder(const Path& path)
{
    const DWORD attributes = GetFileAttributesW(path.native.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool folder_identity(const Path& path, std::uint64_t& device, std::uint64_t& index)
{
    FileIdentity identity;
    if (!is_input_folder(path) || !identity_of_folder(path.native, identity)) {
        return false;
    }
    device = identity.volume;
    index = identity.index;
    return true;
}

InputOpening walk_tree(const Path& root, const TreeWalkRules& rules, Tree& tree, SystemError& error)
{
    if (!is_input_folder(root)) {
        error = GetLastError();
        return InputOpening::unreadable;
    }
    const auto index = static_cast<std::uint32_t>(tree.folders.size());
    tree.folders.push_back({no_parent, keep_name<wchar_t>(tree, root.native), 0, 0});
    read_folder(rules, tree, index, root.native);
    return InputOpening::opened;
}

bool make_output_folders(const OutputFolder& folder, const NativeString& relative, SystemError& error)
{
    std::wstring path = folder.path.native;
    for (std::size_t start = 0; start < relative.size();) {
        const std::size_t end = std::min(relative.find(L'\\', start), relative.size());
        path = join_path<wchar_t>(path, std::wstring_view(relative).substr(start, end - start), separators, L'\\');
        start = end + 1;
        // The folder above decides the new one's permissions, as for any folder the caller makes.
        if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = GetLastError();
            return false;
        }
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_CANT_ACCESS_FILE;
            return false;
        }
    }
    return true;
}
