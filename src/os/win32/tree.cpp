// The Windows side of the folders given to --each. The folder given is opened by its path; every
// folder below it is opened by its one name from the handle of the folder above (NtCreateFile
// with that handle as its root), listed through its own handle, and its files opened from it
// the same way, so that nothing put in a folder's place after the listing is gone through. A
// reparse point (a symbolic link, a junction, a mount point) is opened as itself and never
// entered, so no walk can loop, and a symbolic link or junction met is passed over with a word.
// The folders of a mirrored tree are made one at a time, each from the one above.
#include "os/os.h"
#include "os/win32/internal.h"

#include "core/devices.h"

#include <winternl.h>

// Declared by the driver kit's headers, which a program does not include; ntdll has it.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE folder, HANDLE event, PIO_APC_ROUTINE routine, PVOID context,
                                               PIO_STATUS_BLOCK status, PVOID into, ULONG size,
                                               FILE_INFORMATION_CLASS kind, BOOLEAN single_entry, PUNICODE_STRING mask,
                                               BOOLEAN restart);

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

using namespace win32;

namespace {

constexpr std::wstring_view separators = L"\\/:";

// What a held folder is opened with: enough to list it and learn its identity, so that a tree
// that the user may only read is walked too (what is opened or made in it by a name relative to
// its handle is checked against the folder's own rights). Others may read and write in it, but
// not rename or remove it while it is held.
constexpr ACCESS_MASK folder_access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD folder_share = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Opens `name`, one component, in the folder held at `folder`, through the handle: NtCreateFile
// resolves it in that very folder, whatever was done since to the path that led there, and
// maps no name to a device (a card's "aux.raw" is a file). Synchronous, as CreateFileW opens.
HANDLE open_in_folder(HANDLE folder, std::wstring_view name, ACCESS_MASK access, DWORD share, ULONG disposition,
                      ULONG options, DWORD& error, NTSTATUS* failed_with = nullptr)
{
    if (name.empty() || name.size() > 32767 || name.find_first_of(L"\\/") != std::wstring_view::npos) {
        error = ERROR_INVALID_NAME;
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING unicode{};
    unicode.Buffer = const_cast<PWSTR>(name.data());
    unicode.Length = unicode.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes{};
    // Case ignored, as CreateFileW ignores it: an existing folder named "Day" is the mirror's "day".
    InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK status_block{};
    HANDLE opened = nullptr;
    const NTSTATUS status = NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &status_block, nullptr, 0, share,
                                         disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        error = RtlNtStatusToDosError(status);
        if (failed_with != nullptr) {
            *failed_with = status;
        }
        return INVALID_HANDLE_VALUE;
    }
    error = ERROR_SUCCESS;
    return opened;
}

// A handle that the walk holds, closed when it goes.
struct HeldHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HeldHandle() = default;
    explicit HeldHandle(HANDLE held) : handle(held) {}
    HeldHandle(HeldHandle&& other) noexcept : handle(std::exchange(other.handle, INVALID_HANDLE_VALUE)) {}
    HeldHandle& operator=(HeldHandle&& other) noexcept
    {
        std::swap(handle, other.handle);
        return *this;
    }
    ~HeldHandle()
    {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    HANDLE release() { return std::exchange(handle, INVALID_HANDLE_VALUE); }
};

// Marks a reparse point whose tag is not known: Windows gives every reparse point a tag, but
// Wine reports a link of the system below it as a reparse point without one.
constexpr DWORD untagged = 0;

// A symbolic link or a junction (a mount point), which stands for another file or folder.
bool is_link_tag(DWORD tag)
{
    return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT || tag == untagged;
}

// Opens the folder given on the command line by its path, links followed as for any path given.
HANDLE open_folder_by_path(const std::wstring& path, DWORD& error)
{
    const HANDLE folder = CreateFileW(path.c_str(), folder_access, folder_share, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    error = folder == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    return folder;
}

// Whether the open `file` is a reparse point (`reparse`), and of which kind (`tag`).
bool reparse_point_of(HANDLE file, bool& reparse, DWORD& tag)
{
    FILE_ATTRIBUTE_TAG_INFO information{};
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &information, sizeof information)) {
        return false;
    }
    reparse = (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    tag = reparse ? information.ReparseTag : untagged;
    return true;
}

// Whether the entry `name` of the folder held at `parent` is a reparse point, as the folder
// lists it. Wine opens a link of the system below it as what it leads to, and shows what it
// is only there. A listing that gives no entry tells nothing: the folder's own tag decides.
bool listed_as_reparse_point(HANDLE parent, std::wstring_view name)
{
    std::uint64_t buffer[(sizeof(FILE_ID_BOTH_DIR_INFO) + 2 * 256 * sizeof(wchar_t)) / sizeof(std::uint64_t)];
    UNICODE_STRING mask{};
    mask.Buffer = const_cast<PWSTR>(name.data());
    mask.Length = mask.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK status_block{};
    const NTSTATUS status = NtQueryDirectoryFile(parent, nullptr, nullptr, nullptr, &status_block, buffer, sizeof buffer,
                                                 FileIdBothDirectoryInformation, TRUE, &mask, TRUE);
    if (!NT_SUCCESS(status)) {
        return false;
    }
    // A handle that has been listed keeps the pattern of its first listing, and Windows then
    // gives its first entry whatever the name asked for: that entry says nothing of this one,
    // whose own tag, opened as itself, has already been looked at.
    const auto& entry = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer);
    const std::wstring listed(entry.FileName, entry.FileNameLength / sizeof(wchar_t));
    return (entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           upcase_as_file_system(listed) == upcase_as_file_system(std::wstring(name));
}

// Opens (or makes) the folder `name` in the folder held at `parent`: by that one name, from
// the handle, never by a path; a reparse point there is opened as itself and refused, so that
// no link or junction put in the folder's place is gone through.
HANDLE open_subfolder(HANDLE parent, std::wstring_view name, ULONG disposition, DWORD& error)
{
    const HANDLE folder = open_in_folder(parent, name, folder_access, folder_share, disposition,
                                         FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, error);
    if (folder == INVALID_HANDLE_VALUE) {
        return folder;
    }
    bool reparse = false;
    DWORD tag = 0;
    const bool known = reparse_point_of(folder, reparse, tag);
    if (!known || reparse || listed_as_reparse_point(parent, name)) {
        error = known ? ERROR_CANT_ACCESS_FILE : GetLastError();
        CloseHandle(folder);
        return INVALID_HANDLE_VALUE;
    }
    return folder;
}

void add_unreadable(Tree& tree, std::uint32_t folder, DWORD error)
{
    tree.files.push_back(tree_file(folder, static_cast<std::uint32_t>(error), TreeEntryKind::unreadable_folder));
}

// A folder that the walk stands in, held open until the last of its subfolders has been walked.
struct Level {
    std::uint32_t folder = 0; // in Tree::folders
    HeldHandle held;
    std::vector<std::wstring> subfolders; // in order
    std::size_t next = 0;
};

using Listing = BasicListing<wchar_t>;

// Files the entry in the listing: a file that `rules` take, a link that is passed over (never
// followed: a link named like an input, or one to a folder), or a subfolder.
void classify(const TreeWalkRules& rules, const FILE_ID_BOTH_DIR_INFO& entry, Listing& listing)
{
    const std::wstring_view name(entry.FileName, entry.FileNameLength / sizeof(wchar_t));
    if (name == L"." || name == L"..") {
        return;
    }
    const bool is_folder = (entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool reparse = (entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool named_like_input = is_tree_input<wchar_t>(name, rules.name_pattern, true);
    // A reparse point's entry holds its tag where the extended attributes' size would be.
    if (reparse && is_link_tag(entry.EaSize) && (is_folder || named_like_input)) {
        list_entry<wchar_t>(listing, name, false, TreeEntryKind::link);
    } else if (is_folder && !reparse) {
        list_entry<wchar_t>(listing, name, true);
    } else if (!is_folder && named_like_input) {
        list_entry<wchar_t>(listing, name, false);
    }
}

// The names of the folder held at `folder`, read through that handle; false with `error` where
// it cannot be listed, else why the reading stopped.
bool list_folder(const TreeWalkRules& rules, HANDLE folder, Listing& listing, DWORD& error)
{
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t)); // aligned for the entries
    FILE_INFO_BY_HANDLE_CLASS part = FileIdBothDirectoryRestartInfo;
    for (bool first = true;; first = false) {
        if (!GetFileInformationByHandleEx(folder, part, buffer.data(),
                                          static_cast<DWORD>(buffer.size() * sizeof buffer[0]))) {
            error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) {
                error = ERROR_NO_MORE_FILES; // a folder without even "." and "..": a drive's empty root
            }
            return !first || error == ERROR_NO_MORE_FILES;
        }
        part = FileIdBothDirectoryInfo;
        const auto* at = reinterpret_cast<const std::uint8_t*>(buffer.data());
        for (;;) {
            const auto& entry = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            classify(rules, entry, listing);
            if (entry.NextEntryOffset == 0) {
                break;
            }
            at += entry.NextEntryOffset;
        }
    }
}

// Reads the folder held at `held` as `folder` of the tree: its files go into the tree at once,
// and it becomes the deepest level, still held, while its subfolders are walked.
void enter_level(const TreeWalkRules& rules, Tree& tree, std::vector<Level>& levels, std::uint32_t folder,
                 HeldHandle held)
{
    FileIdentity identity;
    if (identify(held.handle, identity)) {
        tree.folders[folder].device = identity.volume;
        tree.folders[folder].index = identity.index;
    }
    Listing listing;
    DWORD error = 0;
    if (!list_folder(rules, held.handle, listing, error)) {
        add_unreadable(tree, folder, error);
        return;
    }
    add_listing(tree, folder, listing, error == ERROR_NO_MORE_FILES ? 0 : static_cast<std::uint32_t>(error));
    if (!listing.folders.empty()) {
        Level level{folder, std::move(held), {}, 0};
        for (const Listing::Found& found : listing.folders) {
            level.subfolders.emplace_back(listed_name(listing, found));
        }
        levels.push_back(std::move(level));
    }
}

// Walks the tree below the folder held at `held`, folder `folder`: a loop over the folders it
// stands in, so that however deep the tree, the walk never runs out of stack. Each subfolder is
// opened from its parent's handle by the name the listing gave.
void walk_folders(const TreeWalkRules& rules, Tree& tree, std::uint32_t folder, HeldHandle held)
{
    std::vector<Level> levels;
    enter_level(rules, tree, levels, folder, std::move(held));
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.subfolders.size()) {
            levels.pop_back();
            continue;
        }
        const std::wstring& name = level.subfolders[level.next++];
        std::uint32_t index = 0;
        if (!add_subfolder<wchar_t>(tree, level.folder, name, ERROR_BUFFER_OVERFLOW, index)) {
            level.next = level.subfolders.size(); // more folders than an entry can number
            continue;
        }
        DWORD error = 0;
        HeldHandle sub(open_subfolder(level.held.handle, name, FILE_OPEN, error));
        if (sub.handle == INVALID_HANDLE_VALUE) {
            if (error == ERROR_CANT_ACCESS_FILE) {
                tree.files.push_back(tree_file(level.folder, tree.folders[index].name, TreeEntryKind::link));
            } else if (!is_missing_file(error)) {
                add_unreadable(tree, index, error); // a folder that went since it was listed is no entry
            }
            continue;
        }
        FileIdentity sub_identity;
        if (rules.skips_folder && identify(sub.handle, sub_identity) && sub_identity.volume == rules.skipped_device &&
            sub_identity.index == rules.skipped_index) {
            tree.files.push_back(tree_file(index, 0, TreeEntryKind::output_folder)); // its files are outputs
            continue;
        }
        enter_level(rules, tree, levels, index, std::move(sub));
    }
}

// The identity of each folder that this thread holds (a worker holds two: its input's and its
// outputs'), learnt once: Wine takes a long look for a volume's serial number each time one is
// asked, and every output checks that its path still leads to the folder held.
struct HeldIdentity {
    std::intptr_t handle = -1;
    FileIdentity identity;
};
thread_local std::array<HeldIdentity, 4> held_identities;

// Whether the folder held at `folder` is the one that the walk read as `listed`.
bool is_folder_walked(HANDLE folder, const TreeFolder& listed)
{
    FileIdentity identity;
    return identify(folder, identity) && same_file(identity, {listed.device, listed.index});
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
    if (!is_input_folder(path) || !identity_at(path.native, identity)) {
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
    DWORD failure = 0;
    HeldHandle held(open_folder_by_path(root.native, failure));
    if (held.handle == INVALID_HANDLE_VALUE) {
        add_unreadable(tree, index, failure); // a folder that it may not list, as one found in a tree
        return InputOpening::opened;
    }
    walk_folders(rules, tree, index, std::move(held));
    return InputOpening::opened;
}

bool make_output_folders(const OutputFolder& folder, const NativeString& relative, OutputFolder& made,
                         SystemError& error)
{
    made = OutputFolder{};
    DWORD failure = 0;
    HeldHandle at(open_folder_by_path(folder.path.native, failure));
    std::wstring path = folder.path.native;
    for (std::size_t start = 0; at.handle != INVALID_HANDLE_VALUE && start < relative.size();) {
        const std::size_t end = std::min(relative.find(L'\\', start), relative.size());
        const std::wstring_view name = std::wstring_view(relative).substr(start, end - start);
        path = join_path<wchar_t>(path, name, separators, L'\\');
        start = end + 1;
        // The folder above decides the new one's permissions, as for any folder the caller makes.
        at = HeldHandle(open_subfolder(at.handle, name, FILE_OPEN_IF, failure));
    }
    if (at.handle == INVALID_HANDLE_VALUE) {
        error = failure;
        return false;
    }
    // Held without sharing its removal, so that the path kept beside it, which the output's
    // checks and its commit take, leads to this folder until it is let go of.
    made.path = argument_path(path.c_str());
    made.handle = as_integer(at.release());
    return true;
}

namespace win32 {

bool held_folder_identity(const OutputFolder& folder, FileIdentity& identity)
{
    for (const HeldIdentity& held : held_identities) {
        if (held.handle == folder.handle) {
            identity = held.identity;
            return true;
        }
    }
    if (!identify(as_handle(folder.handle), identity)) {
        return false;
    }
    HeldIdentity* free = &held_identities[0];
    for (HeldIdentity& held : held_identities) {
        if (held.handle == -1) {
            free = &held;
        }
    }
    *free = {folder.handle, identity};
    return true;
}

} // namespace win32

void release_held_folder(OutputFolder& folder)
{
    for (HeldIdentity& held : held_identities) {
        if (held.handle == folder.handle) {
            held = {};
        }
    }
    if (folder.handle != -1) {
        CloseHandle(as_handle(folder.handle));
        folder.handle = -1;
    }
}

TreeReach reach_tree_folder(const Tree& tree, std::uint32_t folder, TreeFolderReach& reach, SystemError& error)
{
    release_held_folder(reach.held);
    std::vector<std::uint32_t> chain; // from `folder` up to the folder given
    for (std::uint32_t at = folder; at != no_parent; at = tree.folders[at].parent) {
        chain.push_back(at);
    }
    // The folder given is reached by its path, as any path given is; every folder below it
    // from the one above, by its name, and each one checked to be the folder that was walked.
    DWORD failure = 0;
    HeldHandle at(open_folder_by_path(std::wstring(tree_name(tree, tree.folders[chain.back()].name)), failure));
    for (auto next = chain.rbegin(); at.handle != INVALID_HANDLE_VALUE; ++next) {
        if (!is_folder_walked(at.handle, tree.folders[*next])) {
            return TreeReach::changed;
        }
        if (next + 1 == chain.rend()) {
            break;
        }
        // Opened as itself whatever it is now; its identity tells a link or a junction put in
        // its place (or the folder that Wine opens through one) from the folder walked.
        at = HeldHandle(open_in_folder(at.handle, tree_name(tree, tree.folders[*(next + 1)].name), folder_access,
                                       folder_share, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, failure));
    }
    if (at.handle == INVALID_HANDLE_VALUE) {
        error = failure;
        return failure == ERROR_CANT_ACCESS_FILE || is_missing_file(failure) ? TreeReach::changed : TreeReach::failed;
    }
    reach.held.path = argument_path(tree_folder_path<wchar_t>(tree, folder, separators, L'\\').c_str());
    reach.held.handle = as_integer(at.release());
    return TreeReach::reached;
}

InputOpening open_input_in(const OutputFolder& folder, const NativeString& name, bool /*for_removal*/, InputFile& input)
{
    constexpr NTSTATUS is_a_folder = static_cast<NTSTATUS>(0xC00000BA); // STATUS_FILE_IS_A_DIRECTORY
    DWORD error = 0;
    NTSTATUS status = 0;
    HANDLE file = open_in_folder(as_handle(folder.handle), name, FILE_GENERIC_READ, share_all, FILE_OPEN,
                                 FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SEQUENTIAL_ONLY, error, &status);
    bool reparse = false;
    DWORD tag = 0;
    if (file != INVALID_HANDLE_VALUE && !reparse_point_of(file, reparse, tag)) {
        error = GetLastError();
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    } else if (file != INVALID_HANDLE_VALUE && reparse && !is_link_tag(tag)) {
        // Another kind of reparse point (a deduplicated or a cloud file) is read as itself,
        // through its filter: opened again by the name, and checked to be the same file.
        FileIdentity first;
        const bool identified = identify(file, first);
        CloseHandle(file);
        file = open_in_folder(as_handle(folder.handle), name, FILE_GENERIC_READ, share_all, FILE_OPEN,
                              FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, error);
        FileIdentity again;
        if (file != INVALID_HANDLE_VALUE && (!identified || !identify(file, again) || !same_file(first, again))) {
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
            error = ERROR_CANT_ACCESS_FILE;
        }
    } else if (file != INVALID_HANDLE_VALUE && reparse) {
        CloseHandle(file); // a link put where the file was walked: never gone through
        file = INVALID_HANDLE_VALUE;
        error = ERROR_CANT_ACCESS_FILE;
    }
    if (file == INVALID_HANDLE_VALUE) {
        if (status == is_a_folder) {
            return InputOpening::directory;
        }
        input.error = error;
        return InputOpening::unreadable;
    }
    // Its name for --rm: the full path in the form that no device name is taken from.
    return take_opened_file(file, verbatim_name_in(folder.path.native, name), input);
}
