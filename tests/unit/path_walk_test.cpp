/*
 * Checks which links, hard-linked inputs and planted files are accepted, with folder modes and
 * owners given as plain numbers, so no real file system is touched. The link and hard-link tests
 * first fold a list of folders into a trust with walk_through, then hand that trust and the last
 * folder to judge_link or may_read_input. The tests after them call their functions directly on
 * single values, except the last, which gathers folders into a WayClosure and asks what mode an
 * output may have. Rows of a table share no state, so each can be changed alone.
 */
#include "core/path_walk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// User ids: 0 is the superuser on POSIX systems, and the other two only have to differ from it and
// from each other.
constexpr std::uint32_t root = 0;
constexpr std::uint32_t caller = 1000;
constexpr std::uint32_t other = 2000;

// One step of a walk: the folder entered from the one before it, by name or by "..".
struct Step {
    // Octal bits as in a POSIX mode: 01000 is the sticky bit, 02000 set-group-id, and 020 and 02
    // are write access for the group and for everyone else.
    std::uint32_t mode;
    std::uint32_t owner;
    bool upward = false;
    // With this set, a 0775 folder counts as closed to other users, but a 0777 one stays shared,
    // since the flag says nothing about those outside the group.
    bool private_group = false; // its group has no member but its owner
};

// A walk from its start folder through the folders after it, then a link in the last one.
struct LinkCase {
    const char* name;
    std::uint32_t caller;
    std::vector<Step> folders; // the first is where the walk starts
    std::uint32_t link_owner;
    // How many names the link itself has. In a 01777 folder the caller's own link is followed with
    // 1 but foreign with 2, because a second name may have been put there by someone other than
    // the owner.
    std::uint64_t link_names;
    LinkVerdict verdict;
    bool toward_output = false;
};

// Needs at least one folder, since folders[0] is read unchecked. The trust comes back as the
// result and the folder the walk ended in through `last`; the judging functions need both.
WalkTrust walk_through(std::uint32_t user, const std::vector<Step>& folders, FolderFacts& last)
{
    last = {folders[0].mode, folders[0].owner, folders[0].private_group};
    WalkTrust trust = trust_from(user, last);
    // Starts at 1 because trust_from has already judged the first folder, whose `upward` flag is
    // therefore not read.
    for (std::size_t i = 1; i < folders.size(); ++i) {
        const FolderFacts entered{folders[i].mode, folders[i].owner, folders[i].private_group};
        // `last` must still be the folder being left here, because a step is judged from both
        // ends; assigning it earlier would compare each folder with itself. For a step by "..",
        // the folder left does not vouch for the one above: going up from root's folder into one
        // owned by `other` ends in in_untrusted_folder.
        enter_folder(trust, last, entered, folders[i].upward);
        last = entered;
    }
    return trust;
}

TEST(PathWalk, LinksFollowedOnlyAlongTrustedFolders)
{
    using enum LinkVerdict;
    // Two questions decide a row: was the folder reached through trusted ones, and could a
    // stranger have put the link there? For the caller, {0755, root} then {0777, root} is trusted
    // but open to all, so a link of `other` is foreign. {01777, root} then {0700, other} fails on
    // the first question, as `other` could have made that folder himself, and even the caller's
    // own link there is refused. An owner met on a trusted way stays trusted further down: after
    // {0755, other}, his link in {0775, root} is followed.
    const LinkCase cases[] = {
        {"another user's link in a private folder of theirs", caller, {{0755, root}, {0755, other}}, other, 1, follow},
        {"another user's link in a shared group folder", caller, {{0755, root}, {0775, root}}, other, 1, foreign},
        {"another user's link in a set-group-id group folder", caller, {{0755, root}, {02775, root}}, other, 1, foreign},
        {"another user's link in a world-writable folder", caller, {{0755, root}, {0777, root}}, other, 1, foreign},
        {"another user's link in /tmp", caller, {{0755, root}, {01777, root}}, other, 1, foreign},
        {"another user's link in a sticky group folder", caller, {{0755, root}, {03775, root}}, other, 1, foreign},
        {"another user's link in /tmp, for root", root, {{0755, root}, {01777, root}}, other, 1, foreign},
        {"the caller's own link in /tmp", caller, {{0755, root}, {01777, root}}, caller, 1, follow},
        {"the caller's own link with a second name in /tmp", caller, {{0755, root}, {01777, root}}, caller, 2, foreign},
        {"root's link in a shared folder, for root", root, {{0755, root}, {0775, root}}, root, 1, follow},
        {"root's link in another user's shared folder, for a user", caller, {{0755, root}, {0775, other}}, root, 1,
         follow},
        {"the folder owner's link in his sticky folder", caller, {{0755, root}, {0755, root}, {01777, other}}, other, 1,
         follow},
        {"a trusted folder owner's link further down", caller, {{0755, root}, {0755, other}, {0775, root}}, other, 1,
         follow},
        {"his link in his own folder in a group folder", root, {{0755, root}, {02775, root}, {0755, other}}, other, 1,
         in_untrusted_folder},
        {"his link in his folder in /tmp", caller, {{0755, root}, {01777, root}, {0700, other}}, other, 1,
         in_untrusted_folder},
        {"root's link below his folder in a shared folder", root,
         {{0755, root}, {0775, root}, {0755, other}, {0755, root}}, root, 1, in_untrusted_folder},
        {"the caller's own link below his folder in /tmp", caller, {{0755, root}, {01777, root}, {0755, other}}, caller,
         1, in_untrusted_folder},
        {"his folder reached by \"..\" from below", root, {{0755, root}, {0755, other, true}}, other, 1,
         in_untrusted_folder},
        {"the caller's own folder in /tmp", caller, {{0755, root}, {01777, root}, {0755, caller}}, other, 1, follow},
        {"a trusted owner's folder in a shared folder", caller,
         {{0755, root}, {0755, other}, {0777, other}, {0755, other}}, other, 1, follow},
        {"the folder the caller stands in is his", root, {{0755, other}}, other, 1, follow},
        {"root's folder reached by \"..\"", caller, {{0755, caller}, {0755, root, true}}, other, 1, follow},
        // Toward OUTPUT: a rename keeps a link's owner, so where others may write and the folder
        // is not sticky, no link is followed whoever owns it.
        {"root's own link in a shared group folder, toward OUTPUT", root, {{0755, root}, {02775, root}}, root, 1,
         in_shared_folder, true},
        {"the caller's own link in a world-writable folder, toward OUTPUT", caller, {{0755, root}, {0777, root}},
         caller, 1, in_shared_folder, true},
        {"the caller's own link in /tmp, toward OUTPUT", caller, {{0755, root}, {01777, root}}, caller, 1, follow,
         true},
        {"the caller's own link in a sticky group folder, toward OUTPUT", caller, {{0755, root}, {03775, root}},
         caller, 1, follow, true},
        {"another user's link in a shared group folder, toward OUTPUT", root, {{0755, root}, {02775, root}}, other, 1,
         foreign, true},
        {"her own link in her 0775 home of a user-private group, toward OUTPUT", caller,
         {{0755, root}, {0775, caller, false, true}}, caller, 1, follow, true},
        {"root's run through her link in her user-private-group home", root, {{0755, root}, {0775, other, false, true}},
         other, 1, follow, true},
        {"a link further down in her user-private-group home", caller,
         {{0755, root}, {0775, caller, false, true}, {0775, caller, false, true}}, caller, 1, follow, true},
        {"a user-private group does not close a world-writable folder", caller,
         {{0755, root}, {0777, caller, false, true}}, caller, 1, in_shared_folder, true},
        {"her user-private-group folder below a shared folder is not trusted", root,
         {{0755, root}, {02775, root}, {0775, other, false, true}}, other, 1, in_untrusted_folder, true},
    };
    for (const LinkCase& c : cases) {
        // All rows fail at the same assertion, so the name in the trace is what tells them apart.
        SCOPED_TRACE(c.name);
        // Filled in by walk_through, so it may be read only after that call.
        FolderFacts holder;
        const WalkTrust trust = walk_through(c.caller, c.folders, holder);
        EXPECT_EQ(judge_link(trust, holder, {c.link_owner, c.link_names}, c.toward_output), c.verdict);
    }
}

// In these rows a file is refused only when three things meet: it has more than one name, not
// everyone may read it, and its folder is untrusted or open to other writers. Mode 0600 with 2
// names in a 02775 folder is refused; 1 name, mode 0644 or a 0755 folder of root's each makes it
// readable.
TEST(PathWalk, HardLinksAsInput)
{
    const struct {
        const char* name;
        std::vector<Step> folders;
        std::uint32_t file_mode;
        std::uint64_t names;
        bool read;
    } cases[] = {
        {"a second name of a private file in a group folder", {{0755, root}, {02775, root}}, 0600, 2, false},
        {"a second name of a group-readable file in a group folder", {{0755, root}, {02775, root}}, 0640, 2, false},
        {"a second name of a file that everyone may read", {{0755, root}, {02775, root}}, 0644, 2, true},
        {"a second name of a private file in /tmp", {{0755, root}, {01777, root}}, 0600, 3, false},
        {"a private file with one name in a group folder", {{0755, root}, {02775, root}}, 0600, 1, true},
        {"a second name of a private file in a private folder", {{0755, root}, {0755, root}}, 0600, 2, true},
        {"a second name of a private file in his folder in a group folder",
         {{0755, root}, {02775, root}, {0755, other}}, 0600, 2, false},
        {"her backup hard link in her own 0775 folder of a user-private group",
         {{0755, root}, {0775, other, false, true}}, 0600, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderFacts holder;
        // The walk is root's in every row, a user whom file modes do not keep from reading, so a
        // refusal has to come from may_read_input itself.
        const WalkTrust trust = walk_through(root, c.folders, holder);
        EXPECT_EQ(may_read_input(trust, holder, {c.file_mode, c.names}), c.read);
    }
}

struct PlantedCase {
    const char* name;
    std::uint32_t folder_mode;
    std::uint32_t folder_owner;
    std::uint32_t file_owner;
    std::uint32_t user;
    bool written;
};

// Only a folder that is both sticky and writable by everyone leads to a refusal, and then only if
// the file belongs neither to the user nor to the folder's owner. So 01777 of root's with a file
// of `other` gives false, while 01775 or 0777 with the same owners gives true.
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
    // 0757 denies writing to the group but grants it to everyone else, so looking at the group bit
    // alone would miss it.
    EXPECT_TRUE(others_may_write(FolderFacts{0757, root}));
    // 040000 is the directory type that stat puts in the same number, so the check has to ignore
    // bits above the permissions.
    EXPECT_TRUE(is_public_sticky(FolderFacts{041777, root}));
    // Each of these two lacks one half: 01775 is sticky but not writable by everyone, 0777 the
    // reverse.
    EXPECT_FALSE(is_public_sticky(FolderFacts{01775, root}));
    EXPECT_FALSE(is_public_sticky(FolderFacts{0777, root}));
}

struct ComponentsCase {
    const char* path;
    std::vector<std::string> components;
};

TEST(PathWalk, Components)
{
    // Repeated slashes collapse, but "." and ".." stay as steps of their own. A trailing slash
    // adds a ".", so "folder/" does not end in the same component as "folder". A leading slash
    // leaves no mark: "/" and "" both give an empty list, so whoever needs the starting folder
    // must look at the path itself.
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
    // What follows the device name decides: \\.\C: is the volume itself, \\.\C:\take.wav a file on
    // it. A volume GUID path stays a disk with a bare trailing backslash, and forward slashes and
    // lower case change nothing. C:\PhysicalDrive0 lacks the device prefix and is an ordinary
    // file.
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
        // The trace shows the path's length, not its text; lengths can repeat, as in the first two
        // rows, both 18 characters long.
        SCOPED_TRACE(std::wstring(c.path).size());
        EXPECT_EQ(names_windows_disk(c.path), c.disk);
    }
}

} // namespace

namespace {

// The folders on the way to an input, each passed in turn, close its output to whom they keep out.
TEST(PathWalk, OutputModeFromTheFoldersOnTheWay)
{
    // Arbitrary group ids; they only have to differ from each other and from root's 0.
    constexpr std::uint32_t staff = 50, audio = 60;
    // The search bits of the folders limit the input's mode and never add to it. Under a 0750
    // folder of `audio`, input mode 0644 becomes 0640 if the input's group is `audio`, but 0600 if
    // it is `staff`, since group readers of the output would not be those the folder lets in.
    // Folders of two groups leave 0600, as neither group alone passes both.
    const struct {
        const char* name;
        std::vector<FolderFacts> way; // mode, owner, private group, group
        std::uint32_t input_mode;
        std::uint32_t input_group;
        std::uint32_t output_mode;
    } cases[] = {
        {"every folder open to everyone", {{0755, root, false, 0}, {0755, other, false, staff}}, 0644, staff, 0644},
        {"a private home on the way", {{0755, root, false, 0}, {0700, other, false, staff}, {0755, other, false, staff}},
         0644, staff, 0600},
        {"a folder its group alone may search, the input's group", {{0755, root, false, 0}, {0750, other, false, audio}},
         0644, audio, 0640},
        {"a folder its group alone may search, another group", {{0755, root, false, 0}, {0750, other, false, audio}},
         0644, staff, 0600},
        {"two group folders of two groups", {{0710, root, false, audio}, {0750, other, false, staff}}, 0644, audio,
         0600},
        {"a folder others may search but not list", {{0711, other, false, staff}}, 0644, staff, 0644},
        {"closed folders take nothing the input did not give", {{0700, other, false, staff}}, 0600, staff, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each row, because pass_folder accumulates into it.
        WayClosure way;
        for (const FolderFacts& folder : c.way) {
            pass_folder(way, folder);
        }
        EXPECT_EQ(reachable_input_mode(c.input_mode, c.input_group, way), c.output_mode);
    }
    // What lies above the folder a walk starts in joins what the walk met.
    WayClosure below;
    pass_folder(below, {0750, other, false, audio});
    WayClosure above;
    // Joining a way that has passed no folder changes nothing, so the result stays 0640.
    join_way(below, above);
    EXPECT_EQ(reachable_input_mode(0644, audio, below), 0640u);
    pass_folder(above, {0750, other, false, staff});
    // join_way updates its first argument in place: `below` still holds the `audio` folder, and
    // with the `staff` one added no single group is left, which gives 0600.
    join_way(below, above);
    EXPECT_EQ(reachable_input_mode(0644, audio, below), 0600u);
}

} // namespace
