/*
 * Judges the steps of a path walk from owners and permission bits, and splits or classifies path
 * text. A walk's state lives in one WalkTrust: trust_from seeds it with the starting folder,
 * enter_folder updates it for each folder entered, and judge_link and may_read_input consult it.
 * The updates must follow the order of the walk, because the owners trusted so far decide whether
 * the next one is. Beside the trust, pass_folder and join_way narrow a WayClosure, which they
 * never widen again, and reachable_input_mode turns it into a mask on the input's mode.
 */
#include "core/path_walk.h"

namespace {

// The permission bits, as every POSIX system numbers them.
constexpr std::uint32_t sticky_bit = 01000;
constexpr std::uint32_t group_write = 0020;
constexpr std::uint32_t others_write = 0002;
constexpr std::uint32_t others_read = 0004;
constexpr std::uint32_t root_user = 0;

} // namespace

bool others_may_write(const FolderFacts& folder)
{
    // A private group excuses only the group's write bit: 0775 with a private group gives false,
    // but 0777 gives true all the same.
    return (folder.mode & others_write) != 0 || ((folder.mode & group_write) != 0 && !folder.private_group);
}

bool is_public_sticky(const FolderFacts& folder)
{
    return (folder.mode & sticky_bit) != 0 && (folder.mode & others_write) != 0;
}

void pass_folder(WayClosure& way, const FolderFacts& folder)
{
    constexpr std::uint32_t others_search = 0001, group_search = 0010;
    using Open = WayClosure::Open;
    // Passing through a folder takes search permission alone, so read bits play no part. Once only
    // owners get through, no later folder can change that.
    if ((folder.mode & others_search) != 0 || way.open == Open::to_owners_alone) {
        return;
    }
    const bool group_passes = (folder.mode & group_search) != 0;
    // Two folders of mode 0750, the first of group 10 and the second of group 20, lead from
    // everyone to group 10 and then to the owners alone. Had the second been of group 10 too, the
    // way would have stayed with that group.
    if (way.open == Open::to_everyone && group_passes) {
        way = {Open::to_one_group, folder.group};
    } else if (!group_passes || way.group != folder.group) {
        way.open = Open::to_owners_alone;
    }
}

void join_way(WayClosure& way, const WayClosure& above)
{
    using Open = WayClosure::Open;
    if (above.open == Open::to_everyone || way.open == Open::to_owners_alone) {
        return;
    }
    // Nobody is known to belong to two different groups at once, so differing groups close the way
    // to all but owners.
    if (above.open == Open::to_owners_alone || (way.open == Open::to_one_group && above.group != way.group)) {
        way.open = Open::to_owners_alone;
    } else {
        // Here `way` was open to everyone or to the same group, so taking `above` whole loses no
        // restriction.
        way = above;
    }
}

std::uint32_t reachable_input_mode(std::uint32_t input_mode, std::uint32_t input_group, const WayClosure& way)
{
    constexpr std::uint32_t group_bits = 0070, others_bits = 0007;
    switch (way.open) {
    case WayClosure::Open::to_everyone:
        return input_mode;
    case WayClosure::Open::to_one_group:
        // An input of 0644 comes out as 0640 if the way's group is the input's, and as 0600 if it
        // is not.
        return input_mode & ~(others_bits | (way.group == input_group ? 0 : group_bits));
    case WayClosure::Open::to_owners_alone:
        break;
    }
    return input_mode & ~(others_bits | group_bits);
}

WalkTrust trust_from(std::uint32_t caller, const FolderFacts& start)
{
    WalkTrust trust;
    trust.caller = caller;
    // The starting folder's owner is trusted without a test; every later owner has to pass
    // enter_folder.
    trust.owners.push_back(start.owner);
    pass_folder(trust.way, start);
    return trust;
}

bool is_trusted_owner(const WalkTrust& trust, std::uint32_t owner)
{
    if (owner == trust.caller || owner == root_user) {
        return true;
    }
    for (const std::uint32_t trusted : trust.owners) {
        if (owner == trusted) {
            return true;
        }
    }
    return false;
}

void enter_folder(WalkTrust& trust, const FolderFacts& holder, const FolderFacts& entered, bool upward)
{
    pass_folder(trust.way, entered); // by "..", too: what kept others out below still stands
    // A broken walk leaves here too, but only after the closure was narrowed, which has to go on
    // for folders that are not trusted.
    if (trust.broken || is_trusted_owner(trust, entered.owner)) {
        return;
    }
    // A root-owned 0755 folder vouches for a user's folder inside it, and that user joins the
    // trusted owners. The same folder met in a 1777 one breaks the walk, unless its owner was
    // trusted already.
    if (upward || others_may_write(holder)) {
        trust.broken = true;
        return;
    }
    trust.owners.push_back(entered.owner); // put there by a trusted owner, who lets its owner rule it
}

LinkVerdict judge_link(const WalkTrust& trust, const FolderFacts& holder, const LinkFacts& link, bool toward_output)
{
    // Must come first: below an untrusted folder, a holder that others may not write proves
    // nothing, since its own owner is not trusted.
    if (trust.broken) {
        return LinkVerdict::in_untrusted_folder;
    }
    if (!others_may_write(holder)) {
        return LinkVerdict::follow;
    }
    if (link.names != 1 || !is_trusted_owner(trust, link.owner)) {
        return LinkVerdict::foreign;
    }
    // A rename keeps a link's owner: only a sticky folder keeps others from renaming it there.
    return toward_output && (holder.mode & sticky_bit) == 0 ? LinkVerdict::in_shared_folder : LinkVerdict::follow;
}

bool may_read_input(const WalkTrust& trust, const FolderFacts& holder, const FileFacts& file)
{
    // With a single name the file is accepted anywhere, even on a broken walk; the mode matters
    // only for the remaining cases.
    if (file.names <= 1 || (!trust.broken && !others_may_write(holder))) {
        return true;
    }
    return (file.mode & others_read) != 0;
}

bool may_write_planted(std::uint32_t file_owner, const FolderFacts& folder, std::uint32_t caller)
{
    return !is_public_sticky(folder) || file_owner == caller || file_owner == folder.owner;
}

std::vector<std::string> path_components(std::string_view path)
{
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            components.emplace_back(path.substr(start, end - start));
        }
        // Steps over the separator. After the last component this is one past the size, which ends
        // the loop.
        start = end + 1;
    }
    // "a//b/" gives "a", "b" and ".". The test for components also keeps back() from being called
    // on an empty path.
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

// `prefix` must be given in lower case and with backslashes, because only `text` is converted.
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
    const std::wstring_view rest = path.substr(4);
    // Exactly two characters, so \\.\C: is a disk while \\.\C:\a.wav is not.
    const bool drive = rest.size() == 2 && rest[1] == L':' && ((rest[0] >= L'a' && rest[0] <= L'z') ||
                                                                (rest[0] >= L'A' && rest[0] <= L'Z'));
    if (drive) {
        return true;
    }
    for (const std::wstring_view device : {L"physicaldrive", L"harddisk", L"globalroot", L"cdrom", L"tape"}) {
        if (starts_with_folded(rest, device)) {
            return true;
        }
    }
    if (starts_with_folded(rest, L"volume{")) {
        // The volume's name alone, or with one separator after it: the volume, not a file on it.
        const std::size_t end = rest.find(L'}');
        // A name without its closing brace is taken to reach the end, and so counts as the volume.
        // For "volume{x}" `after` is 9: one separator makes the size 10 and still matches, but
        // "volume{x}\a" has 11 and is a file.
        const std::size_t after = end == std::wstring_view::npos ? rest.size() : end + 1;
        return after >= rest.size() || (after + 1 == rest.size() && (rest[after] == L'\\' || rest[after] == L'/'));
    }
    return false;
}
