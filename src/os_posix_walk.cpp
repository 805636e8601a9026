// Each step opens one component without following it (O_NOFOLLOW, O_PATH where there is one),
// so that every link on the way is examined before it is followed: its owner against the
// folder that holds it, and where it leads by its text against where the kernel takes it.
#include "os_posix_walk.h"
#include "os_posix_internal.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

#if defined(O_PATH)
constexpr int step_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int step_flags = O_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int step_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// The kernel follows no more links than this in one lookup.
constexpr int most_link_hops = 40;

int open_step(int folder, const char* name)
{
    int descriptor;
    do {
        descriptor = openat(folder, name, step_flags);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A link met on the way, with what the kernel finds through it, to be compared with where its
// text leads once the components it brought in have all been walked.
struct FollowedLink {
    std::size_t remaining; // components left after the link itself
    bool kernel_found;
    struct stat kernel;
};

WalkEnd fail_walk(WalkedPath& walked, int held, int error)
{
    if (held >= 0) {
        close(held);
    }
    walked.folder = -1;
    walked.error = error;
    return WalkEnd::failed;
}

// Refuses a link that leads elsewhere than its text says, telling what the kernel found
// through it, so that the caller can name it more closely (the standard output, the input).
WalkEnd misleading(WalkedPath& walked, int held, const FollowedLink& link)
{
    close(held);
    walked.found = link.kernel_found;
    walked.status = link.kernel;
    return WalkEnd::magic_link;
}

} // namespace

void release_walk(WalkedPath& walked)
{
    if (walked.folder >= 0) {
        close(walked.folder);
        walked.folder = -1;
    }
}

WalkEnd walk_path(const std::string& path, LinkRule rule, WalkedPath& walked)
{
    walked = WalkedPath{};
    const std::vector<std::string> components = path_components(path);
    std::deque<std::string> rest(components.begin(), components.end());
    if (rest.empty()) {
        rest.emplace_back(".");
    }
    int held = open_step(AT_FDCWD, !path.empty() && path[0] == '/' ? "/" : ".");
    if (held < 0) {
        return fail_walk(walked, -1, errno);
    }
    const auto caller = static_cast<std::uint32_t>(effective_user());
    std::vector<FollowedLink> links;
    int hops = 0;
    for (;;) {
        // A link among the folders has been walked to its end: the folder now held must be the
        // one that the kernel reaches through it.
        while (!links.empty() && !rest.empty() && links.back().remaining == rest.size()) {
            struct stat now {};
            if (fstat(held, &now) != 0) {
                return fail_walk(walked, held, errno);
            }
            if (!links.back().kernel_found || !same_file(now, links.back().kernel)) {
                return misleading(walked, held, links.back());
            }
            links.pop_back();
        }
        const std::string component = rest.front();
        rest.pop_front();
        const bool last = rest.empty();
        struct stat status {};
        if (fstatat(held, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!last || (errno != ENOENT)) {
                return fail_walk(walked, held, errno);
            }
            walked.name = component;
            break;
        }
        if (S_ISLNK(status.st_mode)) {
            struct stat folder {};
            if (++hops > most_link_hops) {
                return fail_walk(walked, held, ELOOP);
            }
            if (fstat(held, &folder) != 0) {
                return fail_walk(walked, held, errno);
            }
            const FolderFacts facts{static_cast<std::uint32_t>(folder.st_mode), static_cast<std::uint32_t>(folder.st_uid)};
            if (!may_follow_link(static_cast<std::uint32_t>(status.st_uid), facts, caller, rule)) {
                walked.holder = facts;
                walked.refused_last = last && hops == 1;
                close(held);
                return WalkEnd::foreign_link;
            }
            char text[PATH_MAX];
            const ssize_t length = readlinkat(held, component.c_str(), text, sizeof text);
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
                return fail_walk(walked, held, length < 0 ? errno : length == 0 ? ENOENT : ENAMETOOLONG);
            }
            FollowedLink link{rest.size(), false, {}};
            link.kernel_found = fstatat(held, component.c_str(), &link.kernel, 0) == 0;
            if (!link.kernel_found && errno != ENOENT && errno != ENOTDIR) {
                return fail_walk(walked, held, errno); // the kernel could not tell: nor can we
            }
            links.push_back(link);
            walked.through_link = walked.through_link || last;
            const std::string_view destination(text, static_cast<std::size_t>(length));
            if (destination[0] == '/') {
                const int root = open_step(AT_FDCWD, "/");
                if (root < 0) {
                    return fail_walk(walked, held, errno);
                }
                close(held);
                held = root;
            }
            std::vector<std::string> brought = path_components(destination);
            if (brought.empty()) {
                brought.emplace_back(".");
            }
            rest.insert(rest.begin(), brought.begin(), brought.end());
            continue;
        }
        if (last) {
            walked.name = component;
            walked.found = true;
            walked.status = status;
            break;
        }
        const int next = open_step(held, component.c_str());
        if (next < 0) {
            return fail_walk(walked, held, errno);
        }
        close(held);
        held = next;
    }
    // Links that ended the path: the kernel must reach through them what their text names.
    for (const FollowedLink& link : links) {
        if (link.kernel_found != walked.found || (walked.found && !same_file(link.kernel, walked.status))) {
            return misleading(walked, held, link);
        }
    }
    struct stat folder {};
    if (fstat(held, &folder) != 0) {
        return fail_walk(walked, held, errno);
    }
    walked.holder = {static_cast<std::uint32_t>(folder.st_mode), static_cast<std::uint32_t>(folder.st_uid)};
    walked.folder = held;
    return WalkEnd::reached;
}
