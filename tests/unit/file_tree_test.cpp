/*
 * Checks the parts of a folder walk that need no disk: matching names, choosing inputs, building
 * paths and ordering a listing. A tree keeps its names through keep_name, and its folders and
 * files point to the folder above them by index. Paths are put together by following those indexes
 * up to a folder that was given, whose parent is no_parent. The tests therefore build small trees
 * by hand, in an order that fixes the indexes.
 */
#include "core/file_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PatternCase {
    const char* pattern;
    const char* name;
    bool matches;
};

// As find's -name: the whole name, a leading dot like any character.
constexpr PatternCase pattern_cases[] = {
    {"*.pcm", "take.pcm", true},
    {"*.pcm", "take.pcm.raw", false},
    {"*.pcm", "take.PCM", false},
    {"*", ".hidden", true},
    {"*.raw", ".raw", true},
    {"take?.raw", "take1.raw", true},
    {"take?.raw", "take.raw", false},
    {"take?.raw", "take12.raw", false},
    {"[ab]*", "b.raw", true},
    {"[ab]*", "c.raw", false},
    {"[!ab]*", "c.raw", true},
    {"[^ab]*", "a.raw", false},
    {"take[0-9].raw", "take7.raw", true},
    {"take[0-9].raw", "takex.raw", false},
    {"[]]x", "]x", true},
    {"[x", "[x", true},   // an unclosed set is an ordinary '['
    {"\\*.raw", "*.raw", true},
    {"\\*.raw", "a.raw", false},
    {"a*b*c", "aXbYc", true},
    {"a*b*c", "aXbYcZ", false},
    {"**", "", true},
    {"?", "", false},
    {"a..b.raw", "a..b.raw", true},
};

TEST(NamePattern, AsFindMatchesAFileName)
{
    // The last argument turns case folding off, which is why take.PCM fails *.pcm. A set is
    // negated by a leading ! or ^, and a ] standing first in it is a member, so []]x matches "]x".
    for (const PatternCase& c : pattern_cases) {
        EXPECT_EQ(matches_name_pattern<char>(c.pattern, c.name, false), c.matches) << c.pattern << " " << c.name;
    }
}

TEST(NamePattern, CaseFoldedForWindows)
{
    EXPECT_TRUE(matches_name_pattern<wchar_t>(L"*.pcm", L"TAKE.PCM", true));
    // Folding has to reach ranges as well: B lies outside a to c as a code unit and inside only
    // once its case is ignored.
    EXPECT_TRUE(matches_name_pattern<wchar_t>(L"[a-c]*", L"B.raw", true));
    EXPECT_FALSE(matches_name_pattern<char>("[a-c]*", "B.raw", false));
}

TEST(TreeInput, RawInAnyCaseWithoutAPattern)
{
    // The default ignores case although the flag passed is false. It looks at the end of the name,
    // dot included: .raw alone is an input, while raw and a.raw.wav are not.
    for (const char* name : {"a.raw", "a.RAW", "a.Raw", ".raw", "a..b.raw", "x.pcm.raw"}) {
        EXPECT_TRUE(is_tree_input<char>(name, "", false)) << name;
    }
    for (const char* name : {"a.raw.wav", "araw", "a.rawx", "raw", "a.wav"}) {
        EXPECT_FALSE(is_tree_input<char>(name, "", false)) << name;
    }
    EXPECT_TRUE(is_tree_input<char>("a.pcm", "*.pcm", false));
    EXPECT_FALSE(is_tree_input<char>("a.raw", "*.pcm", false)); // a pattern replaces the default
}

// rec/ given, holding 2026-12-01/a.raw and .hidden/.x.raw; then ../x given, holding b.raw.
BasicTree<char> sample_tree(const char* first_root)
{
    BasicTree<char> tree;
    // The first field is the parent's index, so the order of these calls matters: rec is 0, the
    // day 1, deep 2, .hidden 3 and ../x 4.
    tree.folders.push_back({no_parent, keep_name<char>(tree, first_root), 1, 10});
    tree.folders.push_back({0, keep_name<char>(tree, "2026-12-01"), 1, 11});
    tree.folders.push_back({1, keep_name<char>(tree, "deep"), 1, 12});
    tree.folders.push_back({0, keep_name<char>(tree, ".hidden"), 1, 13});
    tree.folders.push_back({no_parent, keep_name<char>(tree, "../x"), 1, 14});
    // The first argument is the index of the file's folder. The path tests pick files by their
    // position here, so a new file belongs at the end.
    tree.files.push_back(tree_file(1, keep_name<char>(tree, "a.raw"), TreeEntryKind::file));
    tree.files.push_back(tree_file(2, keep_name<char>(tree, "a..b.raw"), TreeEntryKind::file));
    tree.files.push_back(tree_file(3, keep_name<char>(tree, ".x.raw"), TreeEntryKind::file));
    tree.files.push_back(tree_file(4, keep_name<char>(tree, "b.raw"), TreeEntryKind::file));
    tree.files.push_back(tree_file(0, keep_name<char>(tree, "top"), TreeEntryKind::file));
    return tree;
}

TEST(TreePaths, InputsFromTheFolderGivenOutputsInsideTheMirror)
{
    struct Case {
        const char* root;
        std::size_t file;
        const char* input;
        const char* mirrored;
    };
    // File 1 lies in folder 2, below 1, below 0: the input path joins all three names, while the
    // mirror leaves out the root's and turns the last .raw into .wav. A root that ends in a
    // separator gets no second one. Files of the second root go straight into out as well, so both
    // roots share one mirror.
    const Case cases[] = {
        {"rec", 0, "rec/2026-12-01/a.raw", "out/2026-12-01/a.wav"},
        {"rec/", 1, "rec/2026-12-01/deep/a..b.raw", "out/2026-12-01/deep/a..b.wav"},
        {"./", 2, "./.hidden/.x.raw", "out/.hidden/.x.wav"},
        {".", 3, "../x/b.raw", "out/b.wav"},
        {"/", 4, "/top", "out/top.wav"},
    };
    for (const Case& c : cases) {
        const BasicTree<char> tree = sample_tree(c.root);
        EXPECT_EQ(tree_file_path<char>(tree, tree.files[c.file], "/", '/'), c.input);
        EXPECT_EQ(tree_mirror_path<char>(tree, tree.files[c.file], "out", "/", '/'), c.mirrored) << c.input;
        EXPECT_EQ(tree_mirror_path<char>(tree, tree.files[c.file], "out/", "/", '/'), c.mirrored) << c.input;
    }
}

TEST(TreePaths, WindowsSeparators)
{
    BasicTree<wchar_t> tree;
    tree.folders.push_back({no_parent, keep_name<wchar_t>(tree, L"C:\\rec\\"), 0, 0});
    tree.folders.push_back({0, keep_name<wchar_t>(tree, L"day"), 0, 0});
    tree.files.push_back(tree_file(1, keep_name<wchar_t>(tree, L"a.RAW"), TreeEntryKind::file));
    // The string lists the characters that count as separators at the end of a root; the last
    // argument is the one put between names.
    EXPECT_EQ(tree_file_path<wchar_t>(tree, tree.files[0], L"\\/:", L'\\'), L"C:\\rec\\day\\a.RAW");
    // The colon counts as a separator, so D: gets no backslash. D:day is relative to the drive's
    // current folder, whereas D:\day would start at its root.
    EXPECT_EQ(tree_mirror_path<wchar_t>(tree, tree.files[0], L"D:", L"\\/:", L'\\'), L"D:day\\a.wav");
    EXPECT_EQ(tree_relative_folder<wchar_t>(tree, 1, L'\\'), L"day");
    EXPECT_EQ(tree_relative_folder<wchar_t>(tree, 0, L'\\'), L"");
}

// The order every walk gives a folder, whatever order the system listed it in: its files by
// their names' code units, then the entry that says its reading stopped, then its folders,
// each entered in the same order and added below its parent.
template <class Char>
void check_listing_order(const std::basic_string<Char>& upper_b, const std::basic_string<Char>& lower_a,
                         const std::basic_string<Char>& folder)
{
    // The entries go in unsorted, and upper_b is listed both as a file and as a folder, so the
    // flag alone must keep the two apart.
    BasicTree<Char> tree;
    tree.folders.push_back({no_parent, keep_name<Char>(tree, lower_a), 0, 0});
    BasicListing<Char> listing;
    list_entry<Char>(listing, lower_a, false);
    list_entry<Char>(listing, folder, true);
    list_entry<Char>(listing, upper_b, false, TreeEntryKind::foreign_link);
    list_entry<Char>(listing, upper_b, true);
    // A last argument other than 0 reports that reading stopped, which adds a third entry after
    // the two files. Its name field carries the 5 itself and no kept name, so it is compared as a
    // number below.
    add_listing(tree, 0, listing, 5);
    // An ASSERT, because the lines below index into the vector and would read past its end if
    // entries were missing.
    ASSERT_EQ(tree.files.size(), 3u);
    EXPECT_EQ(tree_name(tree, tree.files[0].name), upper_b); // 'B' before 'a', as code units
    EXPECT_EQ(kind_of(tree.files[0]), TreeEntryKind::foreign_link);
    EXPECT_EQ(tree_name(tree, tree.files[1].name), lower_a);
    EXPECT_EQ(kind_of(tree.files[2]), TreeEntryKind::unreadable_folder);
    EXPECT_EQ(tree.files[2].name, 5u);
    // The folders are sorted but stay in the listing; add_listing does not put them into the tree.
    ASSERT_EQ(listing.folders.size(), 2u);
    EXPECT_EQ(listed_name(listing, listing.folders[0]), upper_b);
    EXPECT_EQ(listed_name(listing, listing.folders[1]), folder);

    std::uint32_t index = 0;
    // The new folder gets index 1, right after the root, which also shows that add_listing added
    // no folder of its own. The index comes back through the last argument.
    ASSERT_TRUE(add_subfolder<Char>(tree, 0, folder, 7, index));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(tree.folders[1].parent, 0u);
    EXPECT_EQ(tree_name(tree, tree.folders[1].name), folder);
}

TEST(TreeListing, FilesInOrderThenTheStopThenFolders)
{
    // Both character types must give the same order: B is 66 and a is 97, so B.raw comes first,
    // where a sort that ignores case would put it second.
    check_listing_order<char>("B.raw", "a.raw", "day");
    check_listing_order<wchar_t>(L"B.raw", L"a.raw", L"day");
}

} // namespace
