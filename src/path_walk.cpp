/*
 * Decides from owner numbers and permission bits whether a walk may follow a link or write to an
 * existing file, splits a path into the names to walk, and recognizes Windows paths that name a
 * device. The two ownership rules share one pattern: the folder is tested first, and where the
 * rule covers it, only entries of the caller or of the folder's owner pass. Nothing here touches
 * the file system or keeps state, so an answer is only as current as the facts passed in.
 */
#include "path_walk.h"

namespace {

// The permission bits, as every POSIX system numbers them.
constexpr std::uint32_t sticky_bit = 01000;
constexpr std::uint32_t group_write = 0020;
constexpr std::uint32_t others_write = 0002;

} // namespace

bool others_may_write(const FolderFacts& folder)
{
    return (folder.mode & (group_write | others_write)) != 0;
}

bool is_public_sticky(const FolderFacts& folder)
{
    // Both bits are required: 01777 qualifies, while 01775 (sticky, but closed to others) and 0777
    // (open, but not sticky) do not.
    return (folder.mode & sticky_bit) != 0 && (folder.mode & others_write) != 0;
}

bool may_follow_link(std::uint32_t link_owner, const FolderFacts& folder, std::uint32_t caller, LinkRule rule)
{
    // The rules differ in reach: a folder of mode 0775 is covered under shared_folders through its
    // group bit but not under sticky_folders, while 01777 is covered under both. In a folder that
    // is not covered, any owner's link may be followed.
    const bool covered = rule == LinkRule::shared_folders ? others_may_write(folder) : is_public_sticky(folder);
    return !covered || link_owner == caller || link_owner == folder.owner;
}

bool may_write_planted(std::uint32_t file_owner, const FolderFacts& folder, std::uint32_t caller)
{
    return !is_public_sticky(folder) || file_owner == caller || file_owner == folder.owner;
}

std::vector<std::string> path_components(std::string_view path)
{
    // "/a//b/" gives "a", "b" and "."; the leading slash leaves no trace, so a caller that must
    // tell absolute paths from relative ones has to look at the path itself.
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        // An empty stretch comes from a leading or doubled slash and is dropped.
        if (end > start) {
            components.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    // A component exists only if the path has characters, so back() is valid here; testing the
    // components also keeps "/" from yielding ".".
    if (!components.empty() && path.back() == '/') {
        components.emplace_back(".");
    }
    return components;
}

namespace {

wchar_t lower_ascii(wchar_t c)
{
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Only `text` is folded, so `prefix` must already be lower case and use backslashes, or it can
// never match.
bool starts_with_folded(std::wstring_view text, std::wstring_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const wchar_t c = text[i] == L'/' ? L'\\' : lower_ascii(text[i]);
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

bool names_windows_disk(std::wstring_view path)
{
    if (!starts_with_folded(path, L"\\\\.\\") && !starts_with_folded(path, L"\\\\?\\")) {
        return false;
    }
    // Both accepted prefixes are four characters long; a change to either must keep this offset in
    // step.
    const std::wstring_view rest = path.substr(4);
    // The size must be exactly two: "C:" is the drive itself, while "C:\file" goes on to name
    // something on it.
    const bool drive = rest.size() == 2 && rest[1] == L':' && ((rest[0] >= L'a' && rest[0] <= L'z') ||
                                                                (rest[0] >= L'A' && rest[0] <= L'Z'));
    if (drive) {
        return true;
    }
    // These match as bare prefixes, so whatever follows the device name, such as a number or a
    // further path, still counts as the device.
    for (const std::wstring_view device : {L"physicaldrive", L"harddisk", L"globalroot", L"cdrom", L"tape"}) {
        if (starts_with_folded(rest, device)) {
            return true;
        }
    }
    if (starts_with_folded(rest, L"volume{")) {
        // The volume's name alone, or with one separator after it: the volume, not a file on it.
        const std::size_t end = rest.find(L'}');
        // Without a closing brace the whole rest is taken as the volume's name, and the answer is
        // true.
        const std::size_t after = end == std::wstring_view::npos ? rest.size() : end + 1;
        return after >= rest.size() || (after + 1 == rest.size() && (rest[after] == L'\\' || rest[after] == L'/'));
    }
    return false;
}
