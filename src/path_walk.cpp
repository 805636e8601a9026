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
    return (folder.mode & sticky_bit) != 0 && (folder.mode & others_write) != 0;
}

bool may_follow_link(std::uint32_t link_owner, const FolderFacts& folder, std::uint32_t caller, LinkRule rule)
{
    const bool covered = rule == LinkRule::shared_folders ? others_may_write(folder) : is_public_sticky(folder);
    return !covered || link_owner == caller || link_owner == folder.owner;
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
        start = end + 1;
    }
    if (!components.empty() && path.back() == '/') {
        components.emplace_back(".");
    }
    return components;
}
