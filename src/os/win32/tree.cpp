// The Windows side of the folders given to --each: each folder listed with FindFirstFileExW. A
// reparse point that is a folder (a symbolic link, a junction, a mount point) is never entered,
// so no walk can loop, and a symbolic link or junction met is passed over with a word; the folders of a mirrored tree are made one at a time, and one that turns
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

// A reparse point that stands for another file or folder: a symbolic link, or a junction.
bool is_link(const WIN32_FIND_DATAW& entry)
{
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (entry.dwReserved0 == IO_REPARSE_TAG_SYMLINK || entry.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

// A folder that the walk stands in, until the last of its subfolders has been walked.
struct Level {
    std::uint32_t folder = 0; // in Tree::folders
    std::wstring path;
    std::vector<std::wstring> subfolders; // in order
    std::size_t next = 0;
};

using Listing = BasicListing<wchar_t>;

// The names of the folder at `path`: the files that `rules` take and the links that are passed
// over (never followed: a link named like an input, or one to a folder), and the subfolders;
// false with `error` where it cannot be listed, else why the reading stopped.
bool list_folder(const TreeWalkRules& rules, const std::wstring& path, Listing& listing, DWORD& error)
{
    WIN32_FIND_DATAW entry{};
    const std::wstring pattern = join_path<wchar_t>(path, L"*", separators, L'\\');
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    do {
        const std::wstring_view name = entry.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const bool is_folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool named_like_input = is_tree_input<wchar_t>(name, rules.name_pattern, true);
        if (is_link(entry) && (is_folder || named_like_input)) {
            list_entry<wchar_t>(listing, name, false, TreeEntryKind::link);
        } else if (is_folder && (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            list_entry<wchar_t>(listing, name, true);
        } else if (!is_folder && named_like_input) {
            list_entry<wchar_t>(listing, name, false);
        }
    } while (FindNextFileW(search, &entry));
    error = GetLastError();
    FindClose(search);
    return true;
}

// Reads the folder at `path` as `folder` of the tree: its files go into the tree at once, and it
// becomes the deepest level while its subfolders are walked.
void enter_level(const TreeWalkRules& rules, Tree& tree, std::vector<Level>& levels, std::uint32_t folder,
                 std::wstring path)
{
    FileIdentity identity;
    if (identity_of_folder(path, identity)) {
        tree.folders[folder].device = identity.volume;
        tree.folders[folder].index = identity.index;
    }
    Listing listing;
    DWORD error = 0;
    if (!list_folder(rules, path, listing, error)) {
        if (error != ERROR_FILE_NOT_FOUND) {
            add_unreadable(tree, folder, error);
        }
        return;
    }
    add_listing(tree, folder, listing, error == ERROR_NO_MORE_FILES ? 0 : static_cast<std::uint32_t>(error));
    if (!listing.folders.empty()) {
        Level level{folder, std::move(path), {}, 0};
        for (const Listing::Found& found : listing.folders) {
            level.subfolders.emplace_back(listed_name(listing, found));
        }
        levels.push_back(std::move(level));
    }
}

// Walks the tree below `path`, folder `folder`: a loop over the folders it stands in, so that
// however deep the tree, the walk never runs out of stack.
void walk_folders(const TreeWalkRules& rules, Tree& tree, std::uint32_t folder, const std::wstring& path)
{
    std::vector<Level> levels;
    enter_level(rules, tree, levels, folder, path);
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.subfolders.size()) {
            levels.pop_back();
            continue;
        }
        const std::wstring& name = level.subfolders[level.next++];
        std::wstring sub = join_path<wchar_t>(level.path, name, separators, L'\\');
        FileIdentity sub_identity;
        const bool output_folder = rules.skips_folder && identity_of_folder(sub, sub_identity) &&
                                   sub_identity.volume == rules.skipped_device && sub_identity.index == rules.skipped_index;
        std::uint32_t index = 0;
        if (!add_subfolder<wchar_t>(tree, level.folder, name, ERROR_BUFFER_OVERFLOW, index)) {
            level.next = level.subfolders.size(); // more folders than an entry can number
            continue;
        }
        if (output_folder) {
            tree.files.push_back(tree_file(index, 0, TreeEntryKind::output_folder)); // its files are outputs
            continue;
        }
        enter_level(rules, tree, levels, index, std::move(sub));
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
    walk_folders(rules, tree, index, root.native);
    return InputOpening::opened;
}

bool make_output_folders(const OutputFolder& folder, const NativeString& relative, OutputFolder& made,
                         SystemError& error)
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
    made.path = argument_path(path.c_str());
    made.handle = -1;
    return true;
}

void release_held_folder(OutputFolder& folder)
{
    folder.handle = -1; // never held: the path is used
}

TreeReach reach_tree_folder(const Tree& tree, std::uint32_t folder, TreeFolderReach& reach, SystemError&)
{
    // By its path, as every file on Windows is reached here: the walk met no reparse point on
    // the way, and the output's own checks refuse one put there since.
    reach.held.path = argument_path(tree_folder_path<wchar_t>(tree, folder, separators, L'\\').c_str());
    reach.held.handle = -1;
    return TreeReach::reached;
}

InputOpening open_input_in(const OutputFolder& folder, const NativeString& name, bool /*for_removal*/, InputFile& input)
{
    return open_input(argument_path(join_path<wchar_t>(folder.path.native, name, separators, L'\\').c_str()), input);
}
