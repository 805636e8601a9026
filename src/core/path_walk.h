// The rules that a walk along a path applies, link by link, before a run relies on what it
// finds: pure decisions on owners and permission bits, the same on every platform, so that they
// can be tested without a shared machine. os_posix_walk.cpp makes the walk itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What decides whom a folder trusts: its permission bits (with the sticky bit) and its owner.
struct FolderFacts {
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    // Its group is known to have no member but its owner (a user-private group, as a user
    // with umask 002 makes every folder 0775): its group bits let no other user in. False
    // wherever that cannot be learnt for sure.
    bool private_group = false;
    std::uint32_t group = 0; // its group, whose members may search it where others may not
};

// Whether users other than the folder's owner may put names in it: world-writable, or
// group-writable for a group that has another member, or may have one.
bool others_may_write(const FolderFacts& folder);

// Whether the folder is sticky and everyone may write it, like /tmp.
bool is_public_sticky(const FolderFacts& folder);

// Whom a walk trusts as it goes: the caller, root, and the owner of every folder trusted so far,
// starting with the folder the walk starts in (the root, or the folder the caller stands in).
// A folder entered whose owner is none of these, where someone else may have put it (it stands
// in a folder that others may write, or it was reached by "..", from below), is not trusted, and
// nothing below it is: `broken` stays set for the rest of the walk.
// Whom the folders on a walk's way keep out of what lies below them: others, where one of them
// lets others no search; the members of one group alone, where each such folder lets that group
// search it; or everyone but its owners.
struct WayClosure {
    enum class Open : std::uint8_t { to_everyone, to_one_group, to_owners_alone };
    Open open = Open::to_everyone;
    std::uint32_t group = 0; // with to_one_group
};

struct WalkTrust {
    std::uint32_t caller = 0;
    std::vector<std::uint32_t> owners; // of the folders trusted so far; root and the caller are always trusted
    bool broken = false;
    WayClosure way; // of every folder entered so far, the start and those above it included
};

// Updates `way` for a folder passed through on the way.
void pass_folder(WayClosure& way, const FolderFacts& folder);

// Joins to `way` what the folders above its start keep out (`above`).
void join_way(WayClosure& way, const WayClosure& above);

// The permission bits that a new output of an input with `input_mode` (its group
// `input_group`), reached by `way`, may have: never readable by a user who could not read the
// input where it stands, whom a folder on the way keeps out.
std::uint32_t reachable_input_mode(std::uint32_t input_mode, std::uint32_t input_group, const WayClosure& way);

// The trust of a walk by `caller` that starts in `start`.
WalkTrust trust_from(std::uint32_t caller, const FolderFacts& start);

// Whether `owner` is the caller, root, or the owner of a folder trusted so far.
bool is_trusted_owner(const WalkTrust& trust, std::uint32_t owner);

// Updates `trust` for entering `entered`: by its name in `holder`, or by ".." (`upward`), where
// it is not known who may have put it.
void enter_folder(WalkTrust& trust, const FolderFacts& holder, const FolderFacts& entered, bool upward);

// What a walk knows of a symbolic link before it reads its text.
struct LinkFacts {
    std::uint32_t owner = 0;
    std::uint64_t names = 1; // its hard links: a second name of a link is nobody's own making
};

enum class LinkVerdict {
    follow,
    foreign,             // in a folder that others may write, not of a trusted owner's making
    in_untrusted_folder, // below a folder that is not trusted: no link there is followed
    in_shared_folder,    // toward OUTPUT, in a folder that others may write and that is not sticky:
                         // anyone there may have renamed it onto its name, whoever made it
};

// Whether a link in `holder` may be followed: in a folder that others may write, only a
// trusted owner's link with one name, and on the way to OUTPUT or the output folder
// (`toward_output`) not even that unless the folder is sticky, where nobody renames another's
// link; below a folder that is not trusted, none.
LinkVerdict judge_link(const WalkTrust& trust, const FolderFacts& holder, const LinkFacts& link,
                       bool toward_output = false);

// What decides whether a regular file may be read as INPUT.
struct FileFacts {
    std::uint32_t mode = 0;  // its permission bits
    std::uint64_t names = 1; // its hard links
};

// Whether a regular file in `holder` may be read as INPUT: a file with more than one name,
// where others may write or below a folder that is not trusted, only if everyone may read it
// anyway. Anyone who may write there could have made that name for a file they cannot read
// (fs.protected_hardlinks at 0), and whose owner it is says nothing of who made the name.
bool may_read_input(const WalkTrust& trust, const FolderFacts& holder, const FileFacts& file);

// Whether an existing regular file or FIFO owned by `file_owner` in `folder` may receive the
// caller's data: in a public sticky folder, only if it is the caller's or the folder owner's,
// so that nobody can plant a file there for another user to fill.
bool may_write_planted(std::uint32_t file_owner, const FolderFacts& folder, std::uint32_t caller);

// The components of `path`, in order, without empty ones; a path that ends in a separator
// ends in ".", so that only a folder satisfies it. "/" alone gives no components.
std::vector<std::string> path_components(std::string_view path);

// Whether a Windows path names a disk, a partition or a volume itself rather than a file on
// it: \\.\C:, \\.\PhysicalDrive0, \\?\GLOBALROOT\Device\..., \\?\Volume{...} without a path
// after it, in either separator and any case.
bool names_windows_disk(std::wstring_view path);
