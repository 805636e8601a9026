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
};

// Which links a walk refuses to follow.
enum class LinkRule {
    shared_folders, // OUTPUT: any folder that users other than its owner may write
    sticky_folders, // INPUT: sticky folders that everyone may write, like /tmp
};

// Whether users other than the folder's owner may put names in it: group- or world-writable.
bool others_may_write(const FolderFacts& folder);

// Whether the folder is sticky and everyone may write it, like /tmp.
bool is_public_sticky(const FolderFacts& folder);

// Whether a link owned by `link_owner` in `folder` may be followed for `caller` under `rule`:
// in a folder that the rule covers, only the caller's own links and the folder owner's are.
bool may_follow_link(std::uint32_t link_owner, const FolderFacts& folder, std::uint32_t caller, LinkRule rule);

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
