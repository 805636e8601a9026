// The files that a folder given to --each stands for: the walk's pure rules (which names are
// taken, in which order, where a file's output lands when the tree is mirrored) and the compact
// list that holds a whole tree. os_posix_tree.cpp and os_win32_tree.cpp make the walk itself.
#pragma once

#include "core/names.h"
#include "core/output_name.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Whether a file named `name` is taken from a tree when no pattern is given: its name ends in
// ".raw", in any case.
template <class Char>
bool has_raw_extension(std::basic_string_view<Char> name)
{
    constexpr Char raw[] = {'.', 'r', 'a', 'w'};
    if (name.size() < 4) {
        return false;
    }
    const std::basic_string_view<Char> end = name.substr(name.size() - 4);
    return std::equal(end.begin(), end.end(), raw,
                      [](Char c, Char wanted) { return ascii_lower(c) == wanted; });
}

// Whether a file named `name` is an input of the tree: it matches `pattern`, or without one
// (an empty pattern) it ends in ".raw".
template <class Char>
bool is_tree_input(std::basic_string_view<Char> name, std::basic_string_view<Char> pattern, bool fold_case)
{
    return pattern.empty() ? has_raw_extension(name) : matches_name_pattern(pattern, name, fold_case);
}

inline constexpr std::uint32_t no_parent = UINT32_MAX;

// A folder of a tree: one given on the command line (`parent` is no_parent and its name is
// the argument as given) or one found in a folder of the tree.
struct TreeFolder {
    std::uint32_t parent = no_parent; // in Tree::folders
    std::uint32_t name = 0;           // where its name starts in Tree::names
    std::uint64_t device = 0;         // its identity, from the folder held while it was read
    std::uint64_t index = 0;
};

enum class TreeEntryKind : std::uint8_t {
    file,              // a file to convert (or a link to one that may be followed)
    foreign_link,      // another user's link in a folder that others may write, not followed
    unreadable_folder, // `folder` could not be read; `name` holds the system's error
};

// One entry of a tree, in the order it is converted and reported. Eight bytes: a tree of a
// hundred thousand files holds each name once, in Tree::names, and no path at all.
struct TreeFile {
    std::uint32_t place = 0; // its folder in Tree::folders, times four, plus its TreeEntryKind
    std::uint32_t name = 0;  // where its name starts in Tree::names
};
static_assert(sizeof(TreeFile) == 8);

// The most folders a tree holds, so that a folder's number fits its entries.
inline constexpr std::uint32_t most_tree_folders = UINT32_MAX / 4;

inline TreeFile tree_file(std::uint32_t folder, std::uint32_t name, TreeEntryKind kind)
{
    return {folder * 4 + static_cast<std::uint32_t>(kind), name};
}

inline std::uint32_t folder_of(const TreeFile& file)
{
    return file.place / 4;
}

inline TreeEntryKind kind_of(const TreeFile& file)
{
    return static_cast<TreeEntryKind>(file.place % 4);
}

template <class Char>
struct BasicTree {
    std::basic_string<Char> names; // every name once, each ended by a 0
    std::vector<TreeFolder> folders;
    std::vector<TreeFile> files;
};

// Keeps `name` in the tree's names and returns where it starts.
template <class Char>
std::uint32_t keep_name(BasicTree<Char>& tree, std::basic_string_view<Char> name)
{
    const auto start = static_cast<std::uint32_t>(tree.names.size());
    tree.names.append(name);
    tree.names.push_back(Char{0});
    return start;
}

template <class Char>
std::basic_string_view<Char> tree_name(const BasicTree<Char>& tree, std::uint32_t start)
{
    return std::basic_string_view<Char>(tree.names.c_str() + start);
}

// One folder's entries as the walk read them, in the folder's own order, before they go in the
// tree: the files it takes and the folders it goes into, each name once.
template <class Char>
struct BasicListing {
    struct Found {
        std::size_t start; // in `names`
        TreeEntryKind kind;
    };
    std::basic_string<Char> names; // each ended by a 0
    std::vector<Found> files;
    std::vector<Found> folders;
};

// Adds `name`, a file of `kind` or a folder, to the listing.
template <class Char>
void list_entry(BasicListing<Char>& listing, std::basic_string_view<Char> name, bool is_folder,
                TreeEntryKind kind = TreeEntryKind::file)
{
    (is_folder ? listing.folders : listing.files).push_back({listing.names.size(), kind});
    listing.names.append(name);
    listing.names.push_back(Char{0});
}

template <class Char>
std::basic_string_view<Char> listed_name(const BasicListing<Char>& listing,
                                         const typename BasicListing<Char>::Found& found)
{
    return std::basic_string_view<Char>(listing.names.c_str() + found.start);
}

// Puts the listing of `folder` in the tree in the order of every walk, on every system: its
// files in ordinal order of their names, then, where `read_error` (not 0) stopped the reading,
// the folder's unreadable entry; and sorts its folders the same way, for the walk to enter
// them in that order once the files are in.
template <class Char>
void add_listing(BasicTree<Char>& tree, std::uint32_t folder, BasicListing<Char>& listing, std::uint32_t read_error)
{
    const auto by_name = [&listing](const auto& one, const auto& other) {
        return listed_name(listing, one) < listed_name(listing, other);
    };
    std::sort(listing.files.begin(), listing.files.end(), by_name);
    std::sort(listing.folders.begin(), listing.folders.end(), by_name);
    for (const auto& file : listing.files) {
        tree.files.push_back(tree_file(folder, keep_name<Char>(tree, listed_name(listing, file)), file.kind));
    }
    if (read_error != 0) {
        tree.files.push_back(tree_file(folder, read_error, TreeEntryKind::unreadable_folder));
    }
}

// Adds the folder `name`, found in `parent`, and sets `index` to its number; or, where the tree
// already holds as many folders as an entry can number, marks `parent` unreadable with
// `overflow_error` and returns false: no later folder of `parent` goes in either.
template <class Char>
bool add_subfolder(BasicTree<Char>& tree, std::uint32_t parent, std::basic_string_view<Char> name,
                   std::uint32_t overflow_error, std::uint32_t& index)
{
    if (tree.folders.size() >= most_tree_folders) {
        tree.files.push_back(tree_file(parent, overflow_error, TreeEntryKind::unreadable_folder));
        return false;
    }
    index = static_cast<std::uint32_t>(tree.folders.size());
    tree.folders.push_back({parent, keep_name<Char>(tree, name), 0, 0});
    return true;
}

// Returns the path of `folder` below the folder given that holds it: its names joined by
// `separator`, empty for the folder given itself. Only names that a folder listing gave are
// joined, never "." or "..", so the path never leaves the mirror's folder.
template <class Char>
std::basic_string<Char> tree_relative_folder(const BasicTree<Char>& tree, std::uint32_t folder, Char separator)
{
    std::vector<std::uint32_t> chain;
    for (std::uint32_t at = folder; tree.folders[at].parent != no_parent; at = tree.folders[at].parent) {
        chain.push_back(at);
    }
    std::basic_string<Char> path;
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
        if (!path.empty()) {
            path += separator;
        }
        path.append(tree_name(tree, tree.folders[*at].name));
    }
    return path;
}

// The folder given that holds `folder`.
template <class Char>
std::uint32_t tree_root(const BasicTree<Char>& tree, std::uint32_t folder)
{
    while (tree.folders[folder].parent != no_parent) {
        folder = tree.folders[folder].parent;
    }
    return folder;
}

// Returns the path of `folder`: the folder given as it was given, then the names below it.
template <class Char>
std::basic_string<Char> tree_folder_path(const BasicTree<Char>& tree, std::uint32_t folder,
                                         std::basic_string_view<Char> separators, Char separator)
{
    const std::basic_string_view<Char> root = tree_name(tree, tree.folders[tree_root(tree, folder)].name);
    const std::basic_string<Char> below = tree_relative_folder(tree, folder, separator);
    return below.empty() ? std::basic_string<Char>(root) : join_path<Char>(root, below, separators, separator);
}

// Returns the path of the input `file`, from the folder given.
template <class Char>
std::basic_string<Char> tree_file_path(const BasicTree<Char>& tree, const TreeFile& file,
                                       std::basic_string_view<Char> separators, Char separator)
{
    return join_path<Char>(tree_folder_path(tree, folder_of(file), separators, separator), tree_name(tree, file.name),
                           separators, separator);
}

// Returns the output of `file` when the tree is mirrored into `output_folder`: the folders below
// the folder given, then the file's name with .wav in place of its extension. Whatever the
// folder given was (".", "./", "../x", a hidden folder), the output lands inside `output_folder`.
template <class Char>
std::basic_string<Char> tree_mirror_path(const BasicTree<Char>& tree, const TreeFile& file,
                                         std::basic_string_view<Char> output_folder,
                                         std::basic_string_view<Char> separators, Char separator)
{
    const std::basic_string<Char> below = tree_relative_folder(tree, folder_of(file), separator);
    const std::basic_string<Char> folder =
        below.empty() ? std::basic_string<Char>(output_folder) : join_path<Char>(output_folder, below, separators, separator);
    // The file's own name alone: a name holding a separator on another system stays one name.
    const std::basic_string<Char> name = wav_path_beside<Char>(tree_name(tree, file.name), std::basic_string_view<Char>());
    return join_path<Char>(folder, name, separators, separator);
}
