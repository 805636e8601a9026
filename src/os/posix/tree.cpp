// The POSIX side of the folders given to --each. Every folder is read through a descriptor
// opened from the folder that holds it (openat with O_NOFOLLOW, then fdopendir), so a link to a
// folder is never followed and nothing renamed meanwhile can lead the walk elsewhere; the
// folders of a mirrored tree are made the same way, each from the one made before it.
#include "os/os.h"
#include "os/posix/internal.h"
#include "os/posix/walk.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int open_folder_at(int folder, const char* name)
{
    return retrying_openat(folder, name, folder_flags);
}

// Where `path` leads, as an input's path is walked (no link that another user planted where
// others may write is followed), held open as a folder, with whom the walk trusted there; -1
// with `opening` and `error` saying why not.
int open_walked_folder(const std::string& path, WalkTrust& trust, InputOpening& opening, SystemError& error)
{
    WalkedPath walked;
    const WalkEnd walk_end = walk_path(path, walked);
    switch (walk_end) {
    case WalkEnd::reached:
        break;
    case WalkEnd::foreign_link:
    case WalkEnd::untrusted_folder_link:
        opening = input_link_refusal(walk_end, walked);
        return -1;
    case WalkEnd::magic_link:
        opening = InputOpening::unreadable;
        error = ELOOP;
        return -1;
    case WalkEnd::failed:
        opening = InputOpening::unreadable;
        error = static_cast<SystemError>(walked.error);
        return -1;
    }
    const int descriptor = walked.found ? open_folder_at(walked.folder, walked.name.c_str()) : -1;
    error = static_cast<SystemError>(walked.found ? errno : ENOENT);
    if (descriptor >= 0) {
        struct stat entered {};
        if (fstat(descriptor, &entered) == 0) {
            trust = walked.trust;
            enter_folder(trust, walked.holder,
                         {static_cast<std::uint32_t>(entered.st_mode), static_cast<std::uint32_t>(entered.st_uid)},
                         walked.name == "..");
        }
    }
    release_walk(walked);
    opening = descriptor >= 0 ? InputOpening::opened : InputOpening::unreadable;
    return descriptor;
}

using Listing = BasicListing<char>;

struct TreeWalk {
    const TreeWalkRules& rules;
    Tree& tree;
};

void add_unreadable(Tree& tree, std::uint32_t folder, int error)
{
    tree.files.push_back(tree_file(folder, static_cast<std::uint32_t>(error), TreeEntryKind::unreadable_folder));
}

// What a listing's entry is, from its type where the listing gives it, else from the entry itself.
mode_t entry_type(int folder, const dirent& entry)
{
#ifdef DT_UNKNOWN
    switch (entry.d_type) {
    case DT_REG:
        return S_IFREG;
    case DT_DIR:
        return S_IFDIR;
    case DT_LNK:
        return S_IFLNK;
    case DT_UNKNOWN:
        break;
    default:
        return 0; // a FIFO, a socket, a device: never an input of a tree
    }
#endif
    struct stat status {};
    return fstatat(folder, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 ? status.st_mode & S_IFMT : 0;
}

// What a link named like an input becomes: skipped when it leads to a folder (never followed),
// refused where the walk's rules would not follow it, else an input like any file.
bool take_link(int folder, const char* name, const FolderFacts& facts, const WalkTrust& trust, TreeEntryKind& kind)
{
    struct stat link {};
    if (fstatat(folder, name, &link, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    const LinkFacts link_facts{static_cast<std::uint32_t>(link.st_uid), static_cast<std::uint64_t>(link.st_nlink)};
    if (judge_link(trust, facts, link_facts) != LinkVerdict::follow) {
        kind = TreeEntryKind::foreign_link;
        return true;
    }
    struct stat target {};
    kind = TreeEntryKind::file;
    return fstatat(folder, name, &target, 0) != 0 || !S_ISDIR(target.st_mode);
}

// Reads the folder held at `descriptor` (taken over) as `folder` of the tree, entered with
// `trust`: its files, then each subfolder in turn.
void read_folder(TreeWalk& walk, int descriptor, std::uint32_t folder, const WalkTrust& trust)
{
    Tree& tree = walk.tree;
    struct stat status {};
    DIR* const listing = fstat(descriptor, &status) == 0 ? fdopendir(descriptor) : nullptr;
    if (listing == nullptr) {
        add_unreadable(tree, folder, errno);
        close(descriptor);
        return;
    }
    tree.folders[folder].device = static_cast<std::uint64_t>(status.st_dev);
    tree.folders[folder].index = static_cast<std::uint64_t>(status.st_ino);
    const FolderFacts facts{static_cast<std::uint32_t>(status.st_mode), static_cast<std::uint32_t>(status.st_uid)};

    // The names of this folder alone, kept until they are sorted; the tree keeps only those taken.
    Listing found;
    errno = 0;
    while (const dirent* const entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const mode_t type = entry_type(dirfd(listing), *entry);
        TreeEntryKind kind = TreeEntryKind::file;
        const bool wanted =
            type != S_IFDIR && is_tree_input<char>(name, walk.rules.name_pattern, false) &&
            (type == S_IFREG || (type == S_IFLNK && take_link(dirfd(listing), entry->d_name, facts, trust, kind)));
        if (wanted || type == S_IFDIR) {
            list_entry<char>(found, name, type == S_IFDIR, kind);
        }
        errno = 0;
    }
    add_listing(tree, folder, found, static_cast<std::uint32_t>(errno));
    for (const Listing::Found& sub_folder : found.folders) {
        const std::string_view name = listed_name(found, sub_folder);
        const int sub = open_folder_at(dirfd(listing), name.data());
        if (sub < 0 && (errno == ELOOP || errno == ENOTDIR || errno == ENOENT)) {
            continue; // no longer a folder: a link or a file put in its place, or gone
        }
        struct stat sub_status {};
        if (sub >= 0 && fstat(sub, &sub_status) == 0 && walk.rules.skips_folder &&
            same_file(identity_of(sub_status), {walk.rules.skipped_device, walk.rules.skipped_index})) {
            close(sub); // the output folder: its files are outputs, never inputs
            continue;
        }
        const int open_error = errno;
        std::uint32_t index = 0;
        if (!add_subfolder<char>(tree, folder, name, EOVERFLOW, index)) {
            if (sub >= 0) {
                close(sub);
            }
            break;
        }
        if (sub < 0) {
            add_unreadable(tree, index, open_error);
        } else {
            WalkTrust below = trust;
            enter_folder(below, facts,
                         {static_cast<std::uint32_t>(sub_status.st_mode), static_cast<std::uint32_t>(sub_status.st_uid)},
                         false);
            read_folder(walk, sub, index, below);
        }
    }
    closedir(listing);
}

} // namespace

std::basic_string_view<NativeChar> path_separators()
{
    return "/";
}

NativeChar path_separator()
{
    return '/';
}

bool is_input_folder(const Path& path)
{
    struct stat status {};
    return stat(path.native.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool folder_identity(const Path& path, std::uint64_t& device, std::uint64_t& index)
{
    struct stat status {};
    if (stat(path.native.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return false;
    }
    device = static_cast<std::uint64_t>(status.st_dev);
    index = static_cast<std::uint64_t>(status.st_ino);
    return true;
}

InputOpening walk_tree(const Path& root, const TreeWalkRules& rules, Tree& tree, SystemError& error)
{
    InputOpening opening = InputOpening::opened;
    WalkTrust trust;
    const int descriptor = open_walked_folder(root.native, trust, opening, error);
    if (descriptor < 0) {
        return opening;
    }
    TreeWalk walk{rules, tree};
    const auto index = static_cast<std::uint32_t>(tree.folders.size());
    tree.folders.push_back({no_parent, keep_name<char>(tree, root.native), 0, 0});
    read_folder(walk, descriptor, index, trust);
    return InputOpening::opened;
}

bool make_output_folders(const OutputFolder& folder, const NativeString& relative, SystemError& error)
{
    // From the output folder held since the run began, never by its path again: a folder renamed
    // or swapped in at that path meanwhile receives nothing.
    InputOpening opening = InputOpening::opened;
    WalkTrust trust;
    int held = folder.handle >= 0 ? fcntl(static_cast<int>(folder.handle), F_DUPFD_CLOEXEC, 0)
                                  : open_walked_folder(folder.path.native, trust, opening, error);
    if (held < 0) {
        error = folder.handle >= 0 ? static_cast<SystemError>(errno) : error;
        if (opening != InputOpening::unreadable) {
            error = ELOOP; // a link that the walk does not follow
        }
        return false;
    }
    for (std::size_t start = 0; start < relative.size();) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        // The umask (or the folder's default ACL) decides the new folder's permissions, as for
        // any folder the caller makes.
        if (mkdirat(held, name.c_str(), 0777) != 0 && errno != EEXIST) {
            error = static_cast<SystemError>(errno);
            close(held);
            return false;
        }
        const int next = open_folder_at(held, name.c_str());
        error = static_cast<SystemError>(errno);
        close(held);
        if (next < 0) {
            return false; // ELOOP: a link where the folder should be, which is not followed
        }
        held = next;
    }
    close(held);
    return true;
}
