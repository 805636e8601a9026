/*
 * Checks path rules on plain mode and owner numbers, with no real file system behind them: when a
 * link met in a folder may be followed, when an existing file may be written, how a path splits
 * into components, and which Windows names mean a disk. Most cases sit in tables, and each loop
 * sets a trace before its check so that a failure points back to its row.
 */
#include "path_walk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t root = 0;
// The rows need three distinct ids, since the expected results turn on which owners match.
constexpr std::uint32_t caller = 1000;
constexpr std::uint32_t other = 2000;

struct LinkCase {
    const char* name;
    std::uint32_t folder_mode;
    std::uint32_t folder_owner;
    std::uint32_t link_owner;
    bool followed_for_output; // LinkRule::shared_folders
    bool followed_for_input;  // LinkRule::sticky_folders
};

// Modes are octal: 020 and 002 let group and others write, 01000 is the sticky bit. A refusal
// needs a link owner who is neither the caller nor the folder's owner. For output either write bit
// then refuses; for input the folder must have both 01000 and 002. So another user's link under
// 01770 is refused for output and followed for input.
constexpr LinkCase link_cases[] = {
    {"another user's link in a private folder of theirs", 0755, other, other, true, true},
    {"another user's link in a shared group folder", 0775, root, other, false, true},
    {"another user's link in a set-group-id group folder", 02775, root, other, false, true},
    {"another user's link in a world-writable folder", 0777, root, other, false, true},
    {"another user's link in /tmp", 01777, root, other, false, false},
    {"another user's link in a sticky group folder", 01770, root, other, false, true},
    {"the caller's own link in /tmp", 01777, root, caller, true, true},
    {"the folder owner's link in /tmp", 01777, other, other, true, true},
    {"root's link in /tmp owned by root", 01777, root, root, true, true},
    {"the caller's own link in a shared group folder", 0775, root, caller, true, true},
};

TEST(PathWalk, LinksFollowedOnlyWhereNobodyElseCouldHavePlantedThem)
{
    for (const LinkCase& c : link_cases) {
        SCOPED_TRACE(c.name);
        const FolderFacts folder{c.folder_mode, c.folder_owner};
        EXPECT_EQ(may_follow_link(c.link_owner, folder, caller, LinkRule::shared_folders), c.followed_for_output);
        EXPECT_EQ(may_follow_link(c.link_owner, folder, caller, LinkRule::sticky_folders), c.followed_for_input);
    }
}

TEST(PathWalk, RootIsProtectedToo)
{
    // The kernel's rule holds for root as well: root is the one a planted link aims at.
    EXPECT_FALSE(may_follow_link(other, FolderFacts{01777, root}, root, LinkRule::sticky_folders));
    EXPECT_FALSE(may_follow_link(other, FolderFacts{0775, root}, root, LinkRule::shared_folders));
    EXPECT_TRUE(may_follow_link(root, FolderFacts{01777, other}, root, LinkRule::shared_folders));
}

struct PlantedCase {
    const char* name;
    std::uint32_t folder_mode;
    std::uint32_t folder_owner;
    std::uint32_t file_owner;
    std::uint32_t user;
    bool written;
};

// A refusal needs the sticky bit, write permission for others, and a file owner who is neither the
// user nor the folder's owner. 01775 lacks 002 and 0777 lacks 01000, so both rows are written.
constexpr PlantedCase planted_cases[] = {
    {"another user's file in /tmp, for root", 01777, root, other, root, false},
    {"another user's file in /tmp, for a user", 01777, root, other, caller, false},
    {"the caller's own file in /tmp", 01777, root, caller, caller, true},
    {"the folder owner's file in a public sticky folder", 01777, other, other, caller, true},
    {"another user's file in a sticky group folder", 01775, root, other, caller, true},
    {"another user's file in a world-writable folder without the sticky bit", 0777, root, other, caller, true},
};

TEST(PathWalk, PlantedFilesInPublicStickyFoldersReceiveNothing)
{
    for (const PlantedCase& c : planted_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(may_write_planted(c.file_owner, FolderFacts{c.folder_mode, c.folder_owner}, c.user), c.written);
    }
}

TEST(PathWalk, FolderKinds)
{
    EXPECT_FALSE(others_may_write(FolderFacts{0755, root}));
    EXPECT_TRUE(others_may_write(FolderFacts{0775, root}));
    EXPECT_TRUE(others_may_write(FolderFacts{0757, root}));
    // 040000 is the directory type bit that stat leaves in a mode, so the check must test bits,
    // not compare the whole number.
    EXPECT_TRUE(is_public_sticky(FolderFacts{041777, root}));
    EXPECT_FALSE(is_public_sticky(FolderFacts{01775, root}));
    EXPECT_FALSE(is_public_sticky(FolderFacts{0777, root}));
}

struct ComponentsCase {
    const char* path;
    std::vector<std::string> components;
};

TEST(PathWalk, Components)
{
    // Empty parts vanish while "." and ".." stay, and a trailing slash becomes a final ".". A
    // leading slash leaves no mark: "/" and "" both give an empty list.
    const ComponentsCase cases[] = {
        {"out.wav", {"out.wav"}},
        {"/tmp/x/rec.wav", {"tmp", "x", "rec.wav"}},
        {"a//b/./c", {"a", "b", ".", "c"}},
        {"folder/", {"folder", "."}},
        {"../up.wav", {"..", "up.wav"}},
        {"/", {}},
        {"", {}},
    };
    for (const ComponentsCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_components(c.path), c.components);
    }
}

} // namespace

namespace {

TEST(PathWalk, WindowsDisksAreToldFromFiles)
{
    // A volume name closed by a backslash is still the disk; with a file name after it, it is not.
    const struct {
        const wchar_t* path;
        bool disk;
    } cases[] = {
        {L"\\\\.\\PhysicalDrive0", true},
        {L"//./physicaldrive1", true},
        {L"\\\\.\\C:", true},
        {L"\\\\?\\d:", true},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1", true},
        {L"\\\\.\\Harddisk0Partition1", true},
        {L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}", true},
        {L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\", true},
        {L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\take.wav", false},
        {L"\\\\?\\C:\\take.wav", false},
        {L"\\\\.\\C:\\take.wav", false},
        {L"\\\\.\\NUL", false},
        {L"\\\\.\\pipe\\recorder", false},
        {L"C:\\PhysicalDrive0", false},
        {L"take.wav", false},
        {L"\\\\server\\share\\take.wav", false},
    };
    for (const auto& c : cases) {
        // The trace shows only the path's length, which two rows can share: \\.\C: and \\?\d: both
        // have 6 characters.
        SCOPED_TRACE(std::wstring(c.path).size());
        EXPECT_EQ(names_windows_disk(c.path), c.disk);
    }
}

} // namespace
