// A walk of our own along a path, one component at a time, that follows a link only where the
// rules of path_walk.h allow it, and holds the folder it ends in.
#pragma once

#include "path_walk.h"

#include <string>

#include <sys/stat.h>

enum class WalkEnd {
    reached,      // `folder` and `name` hold where the path leads; `found` says whether something is there
    foreign_link, // a link that the rule does not allow to follow
    magic_link,   // a link that leads elsewhere than its text says (a process's descriptor under /proc);
                  // `found` and `status` tell what the kernel reaches through it
    failed,       // `error` says why: a missing folder, a file where a folder should be, a loop
};

struct WalkedPath {
    int folder = -1;       // held open on `reached`, closed on anything else
    FolderFacts holder;    // `folder`'s permission bits and owner; on foreign_link, those of the link's folder
    std::string name;      // the last component, in `folder`
    bool found = false;    // something is at `name`; `status` describes it (not followed: never a link)
    struct stat status {};
    bool through_link = false; // the path's last component was a link, followed to `name`
    bool refused_last = false; // on foreign_link: the refused link is the path's own last component
    int error = 0;
};

// Walks `path` from the current folder (or the root) under `rule`. Creates and changes nothing.
WalkEnd walk_path(const std::string& path, LinkRule rule, WalkedPath& walked);

// Closes what a walk holds.
void release_walk(WalkedPath& walked);
