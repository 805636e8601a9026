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
#include <sys/resource.h>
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
    case WalkEnd::shared_link:
        opening = input_link_refusal(walk_end, walked);
        return -1;
    case WalkEnd::magic_link:
        if (walked.replaced_link) {
            opening = InputOpening::replaced_link;
            return -1;
        }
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
            enter_folder(trust, walked.holder, folder_facts(entered), walked.name == "..");
        }
    }
    release_walk(walked);
    opening = descriptor >= 0 ? InputOpening::opened : InputOpening::unreadable;
    return descriptor;
}

FolderFacts facts_of(const struct stat& status)
{
    return folder_facts(status);
}

// The most folders the walk holds open at once, one for each level it stands in: what the
// descriptor limit leaves beside those that the run holds anyway (the standard streams, the
// output folder, a listing being read).
std::size_t most_held_folders()
{
    constexpr rlim_t reserved = 32;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 256;
    }
    const rlim_t most = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
    return most > reserved ? static_cast<std::size_t>(most - reserved) : 1;
}

// A folder that the walk stands in: held open, so that each subfolder is opened from it, until
// the last of them has been walked.
struct Level {
    int descriptor = -1;
    std::uint32_t folder = 0; // in Tree::folders
    WalkTrust trust;          // whom the walk trusts in it
    FolderFacts facts;
    std::string subfolders;   // their names, each ended by a 0, in order
    std::size_t next = 0;     // where the next one's name starts
};

struct TreeWalk {
    const TreeWalkRules& rules;
    Tree& tree;
    std::vector<Level> levels; // the folders entered, the deepest last
    std::size_t most_held = 0;
};

void add_entry(Tree& tree, std::uint32_t folder, std::uint32_t value, TreeEntryKind kind)
{
    tree.files.push_back(tree_file(folder, value, kind));
}

void add_unreadable(Tree& tree, std::uint32_t folder, int error)
{
    add_entry(tree, folder, static_cast<std::uint32_t>(error), TreeEntryKind::unreadable_folder);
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

// A link met in a folder is never followed, as gzip -r and zstd -r pass over links and cp -r and
// find copy or list them as links: whoever owns it, whatever it leads to, it may have been put
// or renamed there to lead the run elsewhere. One that would have been an input (named like
// one) or walked (leading to a folder) is passed over with a word; any other is no more an
// input than a file of another name.
bool is_passed_over_link(int folder, const char* name, bool named_like_input)
{
    struct stat target {};
    return named_like_input || (fstatat(folder, name, &target, 0) == 0 && S_ISDIR(target.st_mode));
}

using Listing = BasicListing<char>;

// Reads the names of the folder held at `descriptor` into `listing`; false where the folder
// cannot be listed at all. `error` says why, or why the reading stopped early.
bool list_folder(const TreeWalk& walk, int descriptor, Listing& listing, int& error)
{
    const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0); // the listing closes its own
    DIR* const folder = copy >= 0 ? fdopendir(copy) : nullptr;
    if (folder == nullptr) {
        error = errno;
        if (copy >= 0) {
            close(copy);
        }
        return false;
    }
    errno = 0;
    while (const dirent* const entry = readdir(folder)) {
        const std::string_view name = entry->d_name;
        const mode_t type = name == "." || name == ".." ? 0 : entry_type(descriptor, *entry);
        const bool named_like_input = is_tree_input<char>(name, walk.rules.name_pattern, false);
        if (type == S_IFDIR) {
            list_entry<char>(listing, name, true);
        } else if (type == S_IFREG && named_like_input) {
            list_entry<char>(listing, name, false);
        } else if (type == S_IFLNK && is_passed_over_link(descriptor, entry->d_name, named_like_input)) {
            list_entry<char>(listing, name, false, TreeEntryKind::link);
        }
        errno = 0;
    }
    error = errno;
    closedir(folder);
    return true;
}

// Reads the folder held at `descriptor` (taken over) as `folder` of the tree, entered with
// `trust`: its files go into the tree at once, and it becomes the deepest level while its
// subfolders are walked.
void enter_level(TreeWalk& walk, int descriptor, std::uint32_t folder, WalkTrust trust)
{
    Tree& tree = walk.tree;
    struct stat status {};
    Listing listing;
    int error = 0;
    if (fstat(descriptor, &status) != 0 || !list_folder(walk, descriptor, listing, error)) {
        add_unreadable(tree, folder, error != 0 ? error : errno);
        close(descriptor);
        return;
    }
    tree.folders[folder].device = static_cast<std::uint64_t>(status.st_dev);
    tree.folders[folder].index = static_cast<std::uint64_t>(status.st_ino);
    add_listing(tree, folder, listing, static_cast<std::uint32_t>(error));
    if (listing.folders.empty()) {
        close(descriptor);
        return;
    }
    Level level{descriptor, folder, std::move(trust), facts_of(status), {}, 0};
    for (const Listing::Found& found : listing.folders) {
        level.subfolders.append(listed_name(listing, found)).push_back('\0');
    }
    walk.levels.push_back(std::move(level));
}

bool is_skipped_folder(const TreeWalkRules& rules, const struct stat& status)
{
    return rules.skips_folder && same_file(identity_of(status), {rules.skipped_device, rules.skipped_index});
}

// Takes the next subfolder of the deepest level: entered, or an entry that says why not.
void walk_next_subfolder(TreeWalk& walk)
{
    Tree& tree = walk.tree;
    Level& level = walk.levels.back();
    const std::string name(level.subfolders.c_str() + level.next);
    level.next += name.size() + 1;
    const int sub = open_folder_at(level.descriptor, name.c_str());
    const int error = errno;
    if (sub < 0 && (error == ELOOP || error == ENOTDIR || error == ENOENT)) {
        return; // no longer a folder: a link or a file put in its place, or gone
    }
    struct stat status {};
    const bool examined = sub < 0 || fstat(sub, &status) == 0;
    const bool output_folder = sub >= 0 && examined && is_skipped_folder(walk.rules, status);
    std::uint32_t index = 0;
    if (!examined || !add_subfolder<char>(tree, level.folder, name, EOVERFLOW, index)) {
        level.next = examined ? level.subfolders.size() : level.next; // more folders than an entry can number
        close(sub);
        return;
    }
    if (output_folder) {
        add_entry(tree, index, 0, TreeEntryKind::output_folder); // its files are outputs, never inputs
        close(sub);
        return;
    }
    if (sub < 0) {
        add_unreadable(tree, index, error);
        return;
    }
    if (walk.levels.size() >= walk.most_held) {
        add_entry(tree, index, static_cast<std::uint32_t>(walk.most_held), TreeEntryKind::too_deep);
        close(sub);
        return;
    }
    WalkTrust below = level.trust;
    enter_folder(below, level.facts, facts_of(status), false);
    enter_level(walk, sub, index, std::move(below));
}

// Walks the tree below the folder held at `descriptor` (taken over): a loop over the folders it
// stands in, each held until its last subfolder is done, so that however deep the tree, the
// walk's depth is bounded by the descriptors it may hold and never by the stack.
void walk_folders(TreeWalk& walk, int descriptor, std::uint32_t folder, const WalkTrust& trust)
{
    walk.most_held = most_held_folders();
    enter_level(walk, descriptor, folder, trust);
    while (!walk.levels.empty()) {
        if (walk.levels.back().next < walk.levels.back().subfolders.size()) {
            walk_next_subfolder(walk);
        } else {
            close(walk.levels.back().descriptor);
            walk.levels.pop_back();
        }
    }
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
    TreeWalk walk{rules, tree, {}, 0};
    const auto index = static_cast<std::uint32_t>(tree.folders.size());
    tree.folders.push_back({no_parent, keep_name<char>(tree, root.native), 0, 0});
    walk_folders(walk, descriptor, index, trust);
    return InputOpening::opened;
}

namespace {

bool is_folder_read(const TreeFolder& folder, const struct stat& status)
{
    return same_file(identity_of(status), {folder.device, folder.index});
}

// Steps from the folder held at `from` to `name` in it, or to the folder above it (".."), and
// checks that it is `expected`, the folder that the walk read there; -1 with `reach` saying why
// not. `status` describes what was reached.
int step_to(int from, const char* name, const TreeFolder& expected, struct stat& status, TreeReach& reach,
            SystemError& error)
{
    const int next = open_folder_at(from, name);
    if (next < 0) {
        error = static_cast<SystemError>(errno);
        reach = errno == ELOOP || errno == ENOTDIR || errno == ENOENT ? TreeReach::changed : TreeReach::failed;
        return -1;
    }
    if (fstat(next, &status) != 0 || !is_folder_read(expected, status)) {
        error = static_cast<SystemError>(errno);
        reach = TreeReach::changed; // renamed or replaced since the walk read it
        close(next);
        return -1;
    }
    return next;
}

// The folders from the folder given down to `folder`.
std::vector<std::uint32_t> chain_to(const Tree& tree, std::uint32_t folder)
{
    std::vector<std::uint32_t> chain;
    for (std::uint32_t at = folder; at != no_parent; at = tree.folders[at].parent) {
        chain.push_back(at);
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// Takes `reach` up its chain, by "..", to its first `keep` folders; false where a folder on the
// way up is not the one the walk read, or none is to be kept: `reach` then holds nothing.
bool climb(const Tree& tree, TreeFolderReach& reach, std::size_t keep)
{
    while (reach.chain.size() > keep && keep > 0) {
        struct stat status {};
        TreeReach ignored = TreeReach::reached;
        SystemError error = 0;
        const std::uint32_t above = reach.chain[reach.chain.size() - 2];
        const int next = step_to(static_cast<int>(reach.held.handle), "..", tree.folders[above], status, ignored, error);
        close(static_cast<int>(reach.held.handle));
        reach.held.handle = next;
        if (next < 0) {
            break;
        }
        reach.chain.pop_back();
        reach.trust.pop_back();
        reach.facts.pop_back();
    }
    if (reach.held.handle >= 0 && keep > 0 && reach.chain.size() == keep) {
        return true;
    }
    release_held_folder(reach.held);
    reach.chain.clear();
    reach.trust.clear();
    reach.facts.clear();
    return false;
}

// Opens the folder given that `root` is, by the rules of a path given, and checks that it is
// still the folder that the walk read.
TreeReach reach_root(const Tree& tree, std::uint32_t root, TreeFolderReach& reach, SystemError& error)
{
    InputOpening opening = InputOpening::opened;
    WalkTrust trust;
    const int descriptor = open_walked_folder(std::string(tree_name(tree, tree.folders[root].name)), trust, opening, error);
    struct stat status {};
    if (descriptor < 0) {
        return opening == InputOpening::unreadable ? TreeReach::failed : TreeReach::changed;
    }
    if (fstat(descriptor, &status) != 0 || !is_folder_read(tree.folders[root], status)) {
        close(descriptor);
        return TreeReach::changed;
    }
    reach.held.handle = descriptor;
    reach.chain.assign(1, root);
    reach.trust.assign(1, std::move(trust));
    reach.facts.assign(1, facts_of(status));
    return TreeReach::reached;
}

} // namespace

TreeReach reach_tree_folder(const Tree& tree, std::uint32_t folder, TreeFolderReach& reach, SystemError& error)
{
    // Up from the folder held to the one it shares with `folder`, then down: the files of one
    // folder come one after another, and the next folder is mostly a neighbour.
    const std::vector<std::uint32_t> chain = chain_to(tree, folder);
    std::size_t shared = 0;
    while (shared < chain.size() && shared < reach.chain.size() && chain[shared] == reach.chain[shared]) {
        ++shared;
    }
    if (!climb(tree, reach, shared)) {
        if (const TreeReach root = reach_root(tree, chain.front(), reach, error); root != TreeReach::reached) {
            return root;
        }
    }
    while (reach.chain.size() < chain.size()) {
        const std::uint32_t next_folder = chain[reach.chain.size()];
        struct stat status {};
        TreeReach outcome = TreeReach::reached;
        const int next = step_to(static_cast<int>(reach.held.handle), tree_name(tree, tree.folders[next_folder].name).data(),
                                 tree.folders[next_folder], status, outcome, error);
        if (next < 0) {
            climb(tree, reach, 0);
            return outcome;
        }
        WalkTrust below = reach.trust.back();
        enter_folder(below, reach.facts.back(), facts_of(status), false);
        close(static_cast<int>(reach.held.handle));
        reach.held.handle = next;
        reach.chain.push_back(next_folder);
        reach.trust.push_back(std::move(below));
        reach.facts.push_back(facts_of(status));
    }
    reach.held.trust = reach.trust.back();
    reach.held.path = native_path(tree_folder_path<char>(tree, folder, "/", '/'));
    return TreeReach::reached;
}

void release_held_folder(OutputFolder& folder)
{
    if (folder.handle >= 0) {
        close(static_cast<int>(folder.handle));
        folder.handle = -1;
    }
}

InputOpening open_input_in(const OutputFolder& folder, const NativeString& name, bool for_removal, InputFile& input)
{
    int descriptor;
    do {
        descriptor = openat(static_cast<int>(folder.handle), name.c_str(),
                            O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    } while (descriptor < 0 && errno == EINTR);
    struct stat status {};
    struct stat holder {};
    InputOpening opening = InputOpening::opened;
    if (descriptor < 0 || fstat(descriptor, &status) != 0 || fstat(static_cast<int>(folder.handle), &holder) != 0) {
        input.error = static_cast<SystemError>(errno); // ELOOP: a link put in its place, not followed
        opening = InputOpening::unreadable;
    } else if (S_ISDIR(status.st_mode)) {
        opening = InputOpening::directory;
    } else if (!S_ISREG(status.st_mode)) {
        opening = InputOpening::not_seekable; // a FIFO or a device put in place of the file walked
    } else if (!may_read_input(folder.trust, facts_of(holder),
                               {static_cast<std::uint32_t>(status.st_mode & 0777),
                                static_cast<std::uint64_t>(status.st_nlink)})) {
        opening = InputOpening::hard_link;
    } else if (fcntl(descriptor, F_SETFL, 0) != 0) {
        input.error = static_cast<SystemError>(errno);
        opening = InputOpening::unreadable;
    }
    if (opening != InputOpening::opened) {
        if (descriptor >= 0) {
            close(descriptor);
        }
        return opening;
    }
    input.length = static_cast<std::uint64_t>(status.st_size);
    take_opened_input(input, descriptor, status, folder.trust.way);
    // The folder it was opened in, which --rm removes it from: a copy of the worker's, which
    // moves on to the next input's folder. Without --rm nothing needs it: two calls a file saved.
    if (for_removal) {
        input.folder = fcntl(static_cast<int>(folder.handle), F_DUPFD_CLOEXEC, 0);
        input.name = name;
    }
    return InputOpening::opened;
}

bool make_output_folders(const OutputFolder& folder, const NativeString& relative, OutputFolder& made,
                         SystemError& error)
{
    // From the output folder held since the run began, never by its path again: a folder renamed
    // or swapped in at that path meanwhile receives nothing.
    int held = fcntl(static_cast<int>(folder.handle), F_DUPFD_CLOEXEC, 0);
    struct stat status {};
    if (held < 0 || fstat(held, &status) != 0) {
        error = static_cast<SystemError>(errno); // out of descriptors, mostly: said as it is
        if (held >= 0) {
            close(held);
        }
        return false;
    }
    WalkTrust trust = folder.trust;
    for (std::size_t start = 0; start < relative.size();) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        // The umask (or the folder's default ACL) decides the new folder's permissions, as for
        // any folder the caller makes.
        const FolderFacts holder = facts_of(status);
        const int next = mkdirat(held, name.c_str(), 0777) != 0 && errno != EEXIST ? -1 : open_folder_at(held, name.c_str());
        error = static_cast<SystemError>(errno);
        struct stat found {};
        if (next < 0 && errno == ENOTDIR && fstatat(held, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(found.st_mode)) {
            error = ELOOP; // a link where the folder should be, said as one: it is not followed
        }
        close(held);
        if (next < 0 || fstat(next, &status) != 0) {
            if (next >= 0) {
                close(next);
            }
            return false; // ELOOP: a link where the folder should be, which is not followed
        }
        enter_folder(trust, holder, facts_of(status), false);
        held = next;
    }
    made.handle = held;
    made.trust = std::move(trust);
    made.path = native_path(join_path<char>(folder.path.native, relative, "/", '/'));
    return true;
}
