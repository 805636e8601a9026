// The files that a folder given to --each stands for: the walk's pure rules (which names are
// taken, in which order, where a file's output lands when the tree is mirrored) and the compact
// list that holds a whole tree. os_posix_tree.cpp and os_win32_tree.cpp make the walk itself.
#pragma once

#include "core/output_name.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace file_tree_detail {

template <class Char>
Char folded(Char c, bool fold_case)
{
    return fold_case && c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

// Matches `c` against the set that starts at pattern[at] == '['. Sets `after` past its ']';
// false there when the set is not closed, and the '[' is then an ordinary character.
template <class Char>
bool set_matches(std::basic_string_view<Char> pattern, std::size_t at, Char c, bool fold_case, std::size_t& after,
                 bool& closed)
{
    std::size_t p = at + 1;
    const bool negated = p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^');
    if (negated) {
        ++p;
    }
    bool found = false;
    const Char wanted = folded(c, fold_case);
    for (bool first = true; p < pattern.size() && (first || pattern[p] != ']'); first = false) {
        Char low = pattern[p] == '\\' && p + 1 < pattern.size() ? pattern[++p] : pattern[p];
        ++p;
        Char high = low;
        if (p + 1 < pattern.size() && pattern[p] == '-' && pattern[p + 1] != ']') {
            high = pattern[p + 1] == '\\' && p + 2 < pattern.size() ? pattern[p += 2] : pattern[++p];
            ++p;
        }
        found = found || (folded(low, fold_case) <= wanted && wanted <= folded(high, fold_case)) ||
                (low <= c && c <= high);
    }
    closed = p < pattern.size();
    after = p + 1;
    return found != negated;
}

} // namespace file_tree_detail

// Whether `name` matches the shell pattern `pattern` as find's -name matches a file name: *
// any run of characters, ? any one, [...] one of a set ([!...] or [^...] one outside it, a-z a
// range), \ the next character as it is. A leading dot is matched like any other character.
// `fold_case` compares A-Z as a-z, as Windows compares names.
template <class Char>
bool matches_name_pattern(std::basic_string_view<Char> pattern, std::basic_string_view<Char> name, bool fold_case)
{
    using file_tree_detail::folded;
    constexpr std::size_t none = std::basic_string_view<Char>::npos;
    std::size_t p = 0, n = 0, star = none, resume = 0;
    while (n < name.size()) {
        bool step = false;
        std::size_t next = p + 1;
        if (p < pattern.size()) {
            const Char c = pattern[p];
            if (c == '?') {
                step = true;
            } else if (c == '[') {
                bool closed = false;
                const bool in_set = file_tree_detail::set_matches(pattern, p, name[n], fold_case, next, closed);
                step = closed ? in_set : name[n] == '[';
                next = closed ? next : p + 1;
            } else if (c == '\\' && p + 1 < pattern.size()) {
                step = folded(pattern[p + 1], fold_case) == folded(name[n], fold_case);
                next = p + 2;
            } else if (c != '*') {
                step = folded(c, fold_case) == folded(name[n], fold_case);
            }
        }
        if (step) {
            p = next;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != none) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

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
                      [](Char c, Char wanted) { return file_tree_detail::folded(c, true) == wanted; });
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
    file,              // a file to convert
    link,              // a symbolic link named like an input or leading to a folder: never followed, passed over
    unreadable_folder, // `folder` could not be read; `name` holds the system's error
    too_deep,          // `folder` was not entered: the walk holds every folder above it open, and may hold no more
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
