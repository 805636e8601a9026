// Each step opens one component without following it (O_NOFOLLOW, O_PATH where there is one),
// so that every link on the way is examined before it is followed: its owner against the
// trust of the walk so far, and where it leads by its text against where the kernel takes it.
// Every folder entered is looked at through the handle that holds it, so that the facts that
// decide the trust are those of the folder the walk goes on from.
#include "os/posix/walk.h"
#include "os/posix/internal.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>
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

#if !defined(SM2WAV_LINUX_CALLS) || !defined(O_PATH)
// How many times a link that is swapped while it is read is looked at before giving up.
constexpr int looks_at_a_swapped_link = 16;
#endif

int open_step(int folder, const char* name)
{
    return retrying_openat(folder, name, step_flags);
}

FolderFacts facts_of(const struct stat& status)
{
    return folder_facts(status);
}

// A link met on the way, with what the kernel finds through it, to be compared with where its
// text leads once the components it brought in have all been walked.
struct FollowedLink {
    std::size_t remaining; // components left after the link itself
    bool kernel_found;
    struct stat kernel;
    // Read again after the kernel's look through it, the link was gone or had another text:
    // someone swapped it meanwhile, and the kernel may have followed the other one.
    bool replaced = false;
};

// One walk as it goes.
struct Walk {
    std::deque<std::string> rest; // the components still to walk, the next first
    int held = -1;                // the folder the next component is in
    FolderFacts held_facts;
    struct stat held_status {};   // all that was learnt of it, which held_facts is taken from
    WalkTrust trust;
    // The links whose text is being walked, in the order they were met. Each one's `remaining`
    // is rest.size() just after its own component was taken: the components it brought in have
    // all been walked exactly when rest.size() is back at that number, and the folder held then
    // is where the link leads. A link met while walking another's text has a `remaining` no
    // smaller than that one's, so the due links are always the last ones, and a link whose text
    // ends the path (`remaining` 0) is checked against what the walk found at its end.
    std::vector<FollowedLink> links;
    int hops = 0;
    bool toward_output = false; // the way to OUTPUT or the output folder, where a link renamed in is not followed
};

WalkEnd fail_walk(WalkedPath& walked, Walk& walk, int error)
{
    if (walk.held >= 0) {
        close(walk.held);
        walk.held = -1;
    }
    walked.folder = -1;
    walked.error = error;
    return WalkEnd::failed;
}

// Makes `descriptor` the folder held, learning its facts through it; false, with errno, if
// they cannot be learnt (the descriptor is then closed).
bool hold(Walk& walk, int descriptor)
{
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        const int error = errno;
        close(descriptor);
        errno = error;
        return false;
    }
    if (walk.held >= 0) {
        close(walk.held);
    }
    walk.held = descriptor;
    walk.held_facts = facts_of(status);
    walk.held_status = status;
    return true;
}

// Refuses a link that leads elsewhere than its text says, telling what the kernel found
// through it, so that the caller can name it more closely (the standard output, the input),
// and whether the link was swapped meanwhile rather than one whose text never matched.
WalkEnd misleading(WalkedPath& walked, Walk& walk, const FollowedLink& link)
{
    close(walk.held);
    walk.held = -1;
    walked.found = link.kernel_found;
    walked.status = link.kernel;
    walked.replaced_link = link.replaced;
    return WalkEnd::magic_link;
}

// Whether the link `name` in `folder`, read as `status` with `text`, is no longer that link:
// gone, another file, or a link with another text. A descriptor link under /proc reads the
// same each time, whatever it leads to.
bool link_was_replaced(int folder, const char* name, const struct stat& status, const std::string& text)
{
    struct stat now {};
    if (fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(now.st_mode) || !same_file(now, status)) {
        return true;
    }
    char buffer[PATH_MAX];
    const ssize_t length = readlinkat(folder, name, buffer, sizeof buffer);
    return length < 0 || std::string(buffer, static_cast<std::size_t>(length)) != text;
}

#if defined(SM2WAV_LINUX_CALLS) && defined(O_PATH)
// The link itself is opened, and its owner and its text are both read through that one handle:
// a link swapped in between cannot lend its text to another's owner.
bool examine_link(int folder, const char* name, struct stat& status, std::string& text, int& error)
{
    const int link = retrying_openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link < 0) {
        error = errno;
        return false;
    }
    char buffer[PATH_MAX];
    ssize_t length = -1;
    error = 0;
    if (fstat(link, &status) != 0) {
        error = errno;
    } else if (!S_ISLNK(status.st_mode)) {
        error = EAGAIN; // no longer the link that was looked at
    } else {
        length = readlinkat(link, "", buffer, sizeof buffer);
        error = length < 0 ? errno : length == 0 ? ENOENT : length >= static_cast<ssize_t>(sizeof buffer) ? ENAMETOOLONG : 0;
    }
    close(link);
    if (error != 0) {
        return false;
    }
    text.assign(buffer, static_cast<std::size_t>(length));
    return true;
}
#else
// Without a handle on the link itself: it is looked at before and after its text is read, and
// must be the same link both times, with the same owner (a link's text never changes in place).
// A link swapped in meanwhile is looked at afresh, a few times.
bool examine_link(int folder, const char* name, struct stat& status, std::string& text, int& error)
{
    char buffer[PATH_MAX];
    for (int looks = 0; looks < looks_at_a_swapped_link; ++looks) {
        struct stat after {};
        if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
            return false;
        }
        if (!S_ISLNK(status.st_mode)) {
            break;
        }
        const ssize_t length = readlinkat(folder, name, buffer, sizeof buffer);
        if (length < 0 && errno == EINVAL) {
            continue; // no longer a link
        }
        if (length <= 0 || length >= static_cast<ssize_t>(sizeof buffer)) {
            error = length < 0 ? errno : length == 0 ? ENOENT : ENAMETOOLONG;
            return false;
        }
        if (fstatat(folder, name, &after, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
            return false;
        }
        if (same_file(status, after) && status.st_uid == after.st_uid && status.st_ctime == after.st_ctime) {
            text.assign(buffer, static_cast<std::size_t>(length));
            return true;
        }
    }
    error = EAGAIN; // swapped again and again, or for something that is no link
    return false;
}
#endif

// Follows the link at `component` in the folder held, if the trust of the walk allows it:
// its text takes the link's place among the components still to walk. `reached` means that
// the walk goes on; anything else ends it.
WalkEnd follow_link(Walk& walk, const std::string& component, bool last, WalkedPath& walked)
{
    if (++walk.hops > most_link_hops) {
        return fail_walk(walked, walk, ELOOP);
    }
    struct stat status {};
    std::string text;
    int error = 0;
    if (!examine_link(walk.held, component.c_str(), status, text, error)) {
        return fail_walk(walked, walk, error);
    }
    const LinkFacts facts{static_cast<std::uint32_t>(status.st_uid), static_cast<std::uint64_t>(status.st_nlink)};
    const LinkVerdict verdict = judge_link(walk.trust, walk.held_facts, facts, walk.toward_output);
    if (verdict != LinkVerdict::follow) {
        walked.holder = walk.held_facts;
        walked.trust = walk.trust;
        walked.refused_last = last && walk.hops == 1;
        close(walk.held);
        walk.held = -1;
        return verdict == LinkVerdict::foreign            ? WalkEnd::foreign_link
               : verdict == LinkVerdict::in_shared_folder ? WalkEnd::shared_link
                                                          : WalkEnd::untrusted_folder_link;
    }
    FollowedLink link{walk.rest.size(), false, {}};
    link.kernel_found = fstatat(walk.held, component.c_str(), &link.kernel, 0) == 0;
    if (!link.kernel_found && errno != ENOENT && errno != ENOTDIR) {
        return fail_walk(walked, walk, errno); // the kernel could not tell: nor can we
    }
    link.replaced = link_was_replaced(walk.held, component.c_str(), status, text);
    walk.links.push_back(link);
    walked.through_link = walked.through_link || last;
    if (text[0] == '/') {
        const int root = open_step(AT_FDCWD, "/");
        if (root < 0 || !hold(walk, root)) {
            return fail_walk(walked, walk, errno);
        }
    }
    std::vector<std::string> brought = path_components(text);
    if (brought.empty()) {
        brought.emplace_back(".");
    }
    walk.rest.insert(walk.rest.begin(), brought.begin(), brought.end());
    return WalkEnd::reached;
}

// The links whose text has been walked to its end among the folders: the folder held must be
// the one that the kernel reaches through each.
WalkEnd verify_reached_links(Walk& walk, WalkedPath& walked)
{
    while (!walk.links.empty() && !walk.rest.empty() && walk.links.back().remaining == walk.rest.size()) {
        struct stat now {};
        if (fstat(walk.held, &now) != 0) {
            return fail_walk(walked, walk, errno);
        }
        if (!walk.links.back().kernel_found || !same_file(now, walk.links.back().kernel)) {
            return misleading(walked, walk, walk.links.back());
        }
        walk.links.pop_back();
    }
    return WalkEnd::reached;
}

// The links whose text ended the path: the kernel must reach through each what the walk found.
WalkEnd verify_final_links(Walk& walk, WalkedPath& walked)
{
    for (const FollowedLink& link : walk.links) {
        if (link.kernel_found != walked.found || (walked.found && !same_file(link.kernel, walked.status))) {
            return misleading(walked, walk, link);
        }
    }
    return WalkEnd::reached;
}

// Enters the folder `component` of the folder held; a link there is followed instead.
WalkEnd enter(Walk& walk, const std::string& component, WalkedPath& walked)
{
    const int next = open_step(walk.held, component.c_str());
    if (next < 0) {
        // A link refuses O_NOFOLLOW (ENOTDIR with O_PATH, ELOOP without); so does a file.
        const int error = errno;
        struct stat status {};
        if ((error == ENOTDIR || error == ELOOP) &&
            fstatat(walk.held, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
            return follow_link(walk, component, false, walked);
        }
        return fail_walk(walked, walk, error);
    }
    const FolderFacts holder = walk.held_facts;
    if (!hold(walk, next)) {
        return fail_walk(walked, walk, errno);
    }
    enter_folder(walk.trust, holder, walk.held_facts, component == "..");
    return WalkEnd::reached;
}

// What the folders above the current one keep out of it: each of them passed, by "..", up to
// the root, from `current`, the current folder just opened and looked at as `here` (which is
// left open). Each is looked at by a path of ".." steps from `current`, one call a folder; past
// what a path may hold, the walk goes on from the folder reached. 0, or why one could not be
// looked at.
int look_above_current_folder(int current, struct stat here, WayClosure& way)
{
    int from = current;
    std::string steps;
    int error = 0;
    while (error == 0) {
        if (steps.size() + 3 >= PATH_MAX) {
            const int next = open_step(from, steps.c_str());
            if (from != current) {
                close(from);
            }
            from = next;
            steps.clear();
            if (from < 0) {
                error = errno;
                break;
            }
        }
        steps += steps.empty() ? ".." : "/..";
        struct stat status {};
        if (fstatat(from, steps.c_str(), &status, 0) != 0) {
            error = errno;
            break;
        }
        if (same_file(status, here)) {
            break; // the root is its own ".."
        }
        pass_folder(way, facts_of(status));
        here = status;
    }
    if (from != current) {
        close(from);
    }
    return error;
}

// The same, learnt once a run (it never changes its folder); 0, or why not yet.
int way_to_current_folder(int current, const struct stat& here, WayClosure& way)
{
    static std::mutex one_at_a_time;
    static bool learnt = false;
    static WayClosure known;
    const std::lock_guard<std::mutex> held(one_at_a_time);
    if (!learnt) {
        WayClosure found;
        if (const int error = look_above_current_folder(current, here, found); error != 0) {
            return error; // a check that could not be made fails the walk, as any look on the way does
        }
        known = found;
        learnt = true;
    }
    way = known;
    return 0;
}

// Opens where the walk starts and learns whom it trusts there.
bool start_walk(const std::string& path, const WalkStart* start, Walk& walk)
{
    const bool absolute = !path.empty() && path[0] == '/';
    const int first = start != nullptr && !absolute ? fcntl(start->folder, F_DUPFD_CLOEXEC, 0)
                                                    : open_step(AT_FDCWD, absolute ? "/" : ".");
    if (first < 0 || !hold(walk, first)) {
        return false;
    }
    walk.trust = start != nullptr && !absolute
                     ? start->trust
                     : trust_from(static_cast<std::uint32_t>(effective_user()), walk.held_facts);
    WayClosure above;
    if (start == nullptr && !absolute) {
        // From the current folder that the walk has just opened and looked at.
        if (const int error = way_to_current_folder(walk.held, walk.held_status, above); error != 0) {
            errno = error;
            return false;
        }
        join_way(walk.trust.way, above);
    }
    return true;
}

} // namespace

void release_walk(WalkedPath& walked)
{
    if (walked.folder >= 0) {
        close(walked.folder);
        walked.folder = -1;
    }
}

namespace {

WalkRefusal refusal_of(WalkEnd end)
{
    return end == WalkEnd::foreign_link  ? WalkRefusal::foreign_link
           : end == WalkEnd::shared_link ? WalkRefusal::shared_folder_link
                                         : WalkRefusal::untrusted_folder_link;
}

} // namespace

LinkRefusal output_link_refusal(WalkEnd end, const WalkedPath& walked)
{
    return refusal_of_walk(refusal_of(end), walked.holder,
                           walked.refused_last ? RefusedLink::output_path_itself : RefusedLink::on_output_path);
}

InputOpening input_link_refusal(WalkEnd end, const WalkedPath& walked)
{
    if (end != WalkEnd::foreign_link && end != WalkEnd::untrusted_folder_link && end != WalkEnd::shared_link) {
        return InputOpening::opened;
    }
    switch (refusal_of_walk(refusal_of(end), walked.holder, RefusedLink::on_input_path)) {
    case LinkRefusal::sticky_foreign_link:
        return InputOpening::foreign_link;
    case LinkRefusal::untrusted_link:
        return InputOpening::shared_link;
    case LinkRefusal::untrusted_folder_link:
    case LinkRefusal::shared_folder_link: // never on the way to an input
        return InputOpening::untrusted_folder_link;
    }
    return InputOpening::untrusted_folder_link;
}

WalkEnd walk_path(const std::string& path, WalkedPath& walked, const WalkStart* start, bool toward_output)
{
    walked = WalkedPath{};
    Walk walk;
    walk.toward_output = toward_output;
    const std::vector<std::string> components = path_components(path);
    walk.rest.assign(components.begin(), components.end());
    if (walk.rest.empty()) {
        walk.rest.emplace_back(".");
    }
    if (!start_walk(path, start, walk)) {
        return fail_walk(walked, walk, errno);
    }
    for (;;) {
        if (const WalkEnd end = verify_reached_links(walk, walked); end != WalkEnd::reached) {
            return end;
        }
        const std::string component = walk.rest.front();
        walk.rest.pop_front();
        if (!walk.rest.empty()) {
            if (const WalkEnd end = enter(walk, component, walked); end != WalkEnd::reached) {
                return end;
            }
            continue;
        }
        // The last component: looked at, never opened, so that what is there decides.
        struct stat status {};
        if (fstatat(walk.held, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                return fail_walk(walked, walk, errno);
            }
            walked.name = component;
            break;
        }
        if (S_ISLNK(status.st_mode)) {
            if (const WalkEnd end = follow_link(walk, component, true, walked); end != WalkEnd::reached) {
                return end;
            }
            continue;
        }
        walked.name = component;
        walked.found = true;
        walked.status = status;
        break;
    }
    if (const WalkEnd end = verify_final_links(walk, walked); end != WalkEnd::reached) {
        return end;
    }
    walked.holder = walk.held_facts;
    walked.trust = walk.trust;
    walked.folder = walk.held;
    return WalkEnd::reached;
}
