// A walk of our own along a path, one component at a time, that follows a link only where the
// rules of trust.h allow it, and holds the folder it ends in.
#pragma once

#include "os/os.h"
#include "core/trust.h"

#include <string>

#include <sys/stat.h>

enum class WalkEnd {
    reached,      // `folder` and `name` hold where the path leads; `found` says whether something is there
    foreign_link, // a link that another user put in a folder that others may write
    untrusted_folder_link, // a link below a folder that is not trusted (trust.h)
    shared_link,  // toward OUTPUT, a trusted owner's link in a folder that others may write, not sticky
    magic_link,   // a link that leads elsewhere than its text says (a process's descriptor under /proc);
                  // `found` and `status` tell what the kernel reaches through it, and
                  // `replaced_link` whether it was swapped for another meanwhile
    failed,       // `error` says why: a missing folder, a file where a folder should be, a loop
};

struct WalkedPath {
    int folder = -1;       // held open on `reached`, closed on anything else
    FolderFacts holder;    // `folder`'s permission bits and owner; on a refused link, those of the link's folder
    WalkTrust trust;       // whom the walk trusted where it ended
    std::string name;      // the last component, in `folder`
    bool found = false;    // something is at `name`; `status` describes it (not followed: never a link)
    struct stat status {};
    bool through_link = false; // the path's last component was a link, followed to `name`
    bool refused_last = false; // on a refused link: the refused link is the path's own last component
    bool replaced_link = false; // on magic_link: the link was swapped for another while it was followed
    int error = 0;
};

// A folder held open that walks may start from instead of the current folder, with the trust
// that the walk to it ended with.
struct WalkStart {
    int folder = -1;
    WalkTrust trust;
};

// Walks `path` from the current folder, or from `start` where given (a relative path only), or
// from the root. Creates and changes nothing.
WalkEnd walk_path(const std::string& path, WalkedPath& walked, const WalkStart* start = nullptr,
                  bool toward_output = false);

// Whether `path` was made in the held output folder `folder` (output_path_in): if so, `rest`
// is its part below the folder, to be walked from `start`.
bool output_within(const OutputFolder& folder, const std::string& path, std::string& rest, WalkStart& start);

// Closes what a walk holds.
void release_walk(WalkedPath& walked);

// The refusal that a run reports for a link that the walk refused (`end`: foreign_link or
// untrusted_folder_link), by trust.h's one rule, for an output's path: the sticky folder's
// refusal only for the path's own last link.
LinkRefusal output_link_refusal(WalkEnd end, const WalkedPath& walked);

// The input's refusal of a link that the walk did not follow, for an input's path and a folder
// of inputs alike; `opened` for any other end of the walk.
InputOpening input_link_refusal(WalkEnd end, const WalkedPath& walked);
