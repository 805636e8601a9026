/*
 * Checks the rules for which links, files, FIFOs and devices a run may read or write, judged from
 * plain numbers: modes, owners and link counts, with no real folder involved. The walk tests give
 * each folder's facts in turn to trust_from and enter_folder, then ask judge_link or
 * may_read_input about what stands in the last folder. The later tables call one decision directly
 * for each row. Modes are octal, and some include the type bits, 040000 for a folder.
 */
#include "core/trust.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t root = 0;
constexpr std::uint32_t caller = 1000;
constexpr std::uint32_t other = 2000;

// One step of a walk: the folder entered from the one before it, by name or by "..".
struct Step {
    std::uint32_t mode;
    std::uint32_t owner;
    bool upward = false;
};

// A walk from its start folder through the folders after it, then a link in the last one.
struct LinkCase {
    const char* name;
    std::uint32_t caller;
    std::vector<Step> folders; // the first is where the walk starts
    std::uint32_t link_owner;
    std::uint64_t link_names;
    LinkVerdict verdict;
};

// Replays a walk as user and returns the trust it ends with. last is an output: it ends as the
// facts of the final folder, which the judging functions need beside the trust.
WalkTrust walk_through(std::uint32_t user, const std::vector<Step>& folders, FolderFacts& last)
{
    // Needs at least one folder, since the first is read without a check. Nothing comes before it,
    // so trust begins from this folder alone.
    last = {folders[0].mode, folders[0].owner};
    WalkTrust trust = trust_from(user, last);
    for (std::size_t i = 1; i < folders.size(); ++i) {
        const FolderFacts entered{folders[i].mode, folders[i].owner};
        // Takes the folder being left as well as the one entered, so last may move on only after
        // this call. The folder before matters: another user's 0755 folder is trusted when entered
        // from root's 0755 folder, but not when entered from /tmp.
        enter_folder(trust, last, entered, folders[i].upward);
        last = entered;
    }
    return trust;
}

// In a folder that others may write, a link is followed if it belongs to the caller under a single
// name, to root, to the folder's owner, or to a user whose folder the walk has already trusted;
// otherwise it is foreign. Once the walk passes from a shared folder into one of a user not yet
// trusted, links below give in_untrusted_folder, even root's or the caller's own.
TEST(Trust, LinksFollowedOnlyAlongTrustedFolders)
{
    using enum LinkVerdict;
    // A second name is refused even for the caller's own link, because a hard link keeps its
    // owner: ownership then no longer shows who put this name here. Entering another user's folder
    // by ".." gives no trust either, since the walk has not seen the folder that holds it; root's
    // folder is still trusted that way.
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
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        FolderFacts holder;
        const WalkTrust trust = walk_through(c.caller, c.folders, holder);
        EXPECT_EQ(judge_link(trust, holder, {c.link_owner, c.link_names}), c.verdict);
    }
}

// A file with several names is refused in a folder that others may write, or below an untrusted
// one, unless everyone may read it: 0644 passes, 0640 does not. Owner and mode belong to the file
// and not to the name, so a second name there may lead to a private file that its owner never put
// in that folder.
TEST(Trust, HardLinksAsInput)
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderFacts holder;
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

// Writing is refused only where the folder is both sticky and writable by everyone and the file
// belongs to neither the user nor the folder's owner; being root gives no exemption. 01775 lacks
// 0002 and 0777 lacks 01000, so the same foreign file passes in both.
constexpr PlantedCase planted_cases[] = {
    {"another user's file in /tmp, for root", 01777, root, other, root, false},
    {"another user's file in /tmp, for a user", 01777, root, other, caller, false},
    {"the caller's own file in /tmp", 01777, root, caller, caller, true},
    {"the folder owner's file in a public sticky folder", 01777, other, other, caller, true},
    {"another user's file in a sticky group folder", 01775, root, other, caller, true},
    {"another user's file in a world-writable folder without the sticky bit", 0777, root, other, caller, true},
};

TEST(Trust, PlantedFilesInPublicStickyFoldersReceiveNothing)
{
    for (const PlantedCase& c : planted_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(may_write_planted(c.file_owner, FolderFacts{c.folder_mode, c.folder_owner}, c.user), c.written);
    }
}

TEST(Trust, FolderKinds)
{
    // Either write bit is enough: 0775 has 0020 and 0757 has 0002, while 0755 has neither.
    EXPECT_FALSE(others_may_write(FolderFacts{0755, root}));
    EXPECT_TRUE(others_may_write(FolderFacts{0775, root}));
    EXPECT_TRUE(others_may_write(FolderFacts{0757, root}));
    // The type bits, 040000, must not disturb the test. It needs both 01000 and 0002, so 01775 and
    // 0777 fail by one bit each.
    EXPECT_TRUE(is_public_sticky(FolderFacts{041777, root}));
    EXPECT_FALSE(is_public_sticky(FolderFacts{01775, root}));
    EXPECT_FALSE(is_public_sticky(FolderFacts{0777, root}));
}

struct ComponentsCase {
    const char* path;
    std::vector<std::string> components;
};

// Splits by text alone. Leading and repeated slashes add nothing, so "/" and "" both give an empty
// list, and the result cannot tell an absolute path from a relative one. "." and ".." stay,
// because where ".." leads depends on whether the component before it is a link. A slash at the
// end becomes ".", so that in "folder/" the name itself is not the last component.
TEST(Trust, Components)
{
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

struct RefusalCase {
    const char* name;
    WalkRefusal refusal;
    std::uint32_t holder_mode;
    RefusedLink where;
    LinkRefusal expected;
};

// Each row pins a message the run gives today: an input's link in any sticky folder that
// others may write is the sticky folder's refusal; an output's only in a public sticky folder
// and only as the path's own last component.
constexpr RefusalCase refusal_cases[] = {
    {"input, public sticky folder", WalkRefusal::foreign_link, 041777, RefusedLink::on_input_path,
     LinkRefusal::sticky_foreign_link},
    {"input, group-writable sticky folder", WalkRefusal::foreign_link, 041770, RefusedLink::on_input_path,
     LinkRefusal::sticky_foreign_link},
    {"input, shared folder without the sticky bit", WalkRefusal::foreign_link, 040777, RefusedLink::on_input_path,
     LinkRefusal::untrusted_link},
    {"input, below an untrusted folder", WalkRefusal::untrusted_folder_link, 041777, RefusedLink::on_input_path,
     LinkRefusal::untrusted_folder_link},
    {"output's last link, public sticky folder", WalkRefusal::foreign_link, 041777, RefusedLink::output_path_itself,
     LinkRefusal::sticky_foreign_link},
    {"output's last link, group-writable sticky folder", WalkRefusal::foreign_link, 041770,
     RefusedLink::output_path_itself, LinkRefusal::untrusted_link},
    {"output's last link, shared folder without the sticky bit", WalkRefusal::foreign_link, 040777,
     RefusedLink::output_path_itself, LinkRefusal::untrusted_link},
    {"a link on the way to the output, public sticky folder", WalkRefusal::foreign_link, 041777,
     RefusedLink::on_output_path, LinkRefusal::untrusted_link},
    {"output, below an untrusted folder", WalkRefusal::untrusted_folder_link, 041777, RefusedLink::output_path_itself,
     LinkRefusal::untrusted_folder_link},
};

// Only foreign_link is split by mode and place; untrusted_folder_link keeps its own refusal even
// in a public sticky folder. Each row gives the holder the same owner, so no expectation here
// rests on ownership.
TEST(Trust, WhichRefusalARefusedLinkGets)
{
    for (const RefusalCase& c : refusal_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal_of_walk(c.refusal, FolderFacts{c.holder_mode, other}, c.where), c.expected);
    }
}

struct OwnerCase {
    const char* name;
    std::uint32_t file_owner;
    std::uint32_t caller;
    std::uint32_t input_owner;
    bool filled;
};

// A file may be filled if its owner is the caller or also owns the input. Being root gives no
// exemption: root converting its own input into another user's file is refused, since that would
// hand the content to the file's owner.
constexpr OwnerCase owner_cases[] = {
    {"the caller's own file", caller, caller, caller, true},
    {"the caller's own file, another user's input", caller, caller, other, true},
    {"another user's file, the caller's input", other, caller, caller, false},
    {"another user's file, root converting root's private input", other, root, root, false},
    {"another user's file, that user's own input", other, caller, other, true},
    {"root's file, a user converting root's input", root, caller, root, true},
    {"root's file, a user converting their own input", root, caller, caller, false},
};

TEST(Trust, AnotherUsersFileIsFilledOnlyWithTheirOwnRecording)
{
    for (const OwnerCase& c : owner_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(may_fill_file_of(c.file_owner, c.caller, c.input_owner), c.filled);
    }
}

struct ReplacedModeCase {
    const char* name;
    std::uint32_t earlier;
    std::uint32_t folder;
    std::uint32_t input;
    bool same_group;
    std::uint32_t mode;
};

// In a folder that only its owner may write, the earlier mode stays whole. Elsewhere it loses the
// read bits that the input does not grant, and nothing else: 0666 over a 0600 input loses 0044 and
// gives 0622; 0664 over 0640 loses 0004 and gives 0660, or, with another group, loses 0044 and
// gives 0620. An input that everyone reads takes nothing away.
constexpr ReplacedModeCase replaced_mode_cases[] = {
    {"a private folder: the earlier file's bits, however open", 0644, 0755, 0600, true, 0644},
    {"a private folder, other groups: still the earlier file's", 0664, 0700, 0600, false, 0664},
    {"a private folder keeps set-id bits for the kernel to judge", 02644, 0755, 0600, true, 02644},
    {"a group folder, a private input: nobody else reads", 0644, 02775, 0600, true, 0600},
    {"a group folder, a private input: write bits stay", 0666, 02775, 0600, true, 0622},
    {"a group folder, an input everyone reads: all stays", 0666, 0775, 0644, false, 0666},
    {"a group folder, the input's group reads it: its read bit stays", 0664, 0775, 0640, true, 0660},
    {"a group folder, another group: no group read", 0664, 0775, 0640, false, 0620},
    {"a sticky public folder, a private input", 02644, 01777, 0600, true, 02600},
};

TEST(Trust, AReplacedOutputIsNoMoreOpenThanItsInputWhereOthersMayWrite)
{
    for (const ReplacedModeCase& c : replaced_mode_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replaced_output_mode(c.earlier, {c.folder, root}, c.input, c.same_group), c.mode);
    }
}

// Group bits grant access to whichever group the file has, so they carry over only when that is
// the input's group. In a set-group-id folder a new file takes the folder's group, here 3000
// against 0.
TEST(Trust, GroupBitsOnlyWhereTheGroupIsTheInputs)
{
    EXPECT_TRUE(keeps_group_bits(100, 100));
    EXPECT_FALSE(keeps_group_bits(3000, 0)); // a set-group-id folder's group
}

struct FifoCase {
    const char* name;
    std::uint32_t folder_mode;
    std::uint32_t folder_owner;
    std::uint32_t fifo_owner;
    std::uint32_t input_owner;
    FifoVerdict verdict;
};

// The caller's own FIFO is written even in a shared folder. Another user's is foreign wherever
// others may write the folder, even if its owner also owns the folder or the input. In a private
// folder the input decides: one of the FIFO owner's is written, one of the caller's gives
// not_theirs.
constexpr FifoCase fifo_cases[] = {
    {"the caller's own FIFO in /tmp", 01777, root, caller, other, FifoVerdict::write},
    {"the caller's own FIFO in a group folder", 02775, root, caller, caller, FifoVerdict::write},
    {"another user's FIFO in a group folder", 02775, root, other, caller, FifoVerdict::foreign},
    {"another user's FIFO in a sticky group folder", 03775, root, other, other, FifoVerdict::foreign},
    {"another user's FIFO in /tmp, their own input", 01777, root, other, other, FifoVerdict::foreign},
    {"the folder owner's FIFO in a folder they share", 0775, other, other, other, FifoVerdict::foreign},
    {"another user's FIFO in their private folder, their input", 0755, other, other, other, FifoVerdict::write},
    {"another user's FIFO in their private folder, the caller's input", 0755, other, other, caller,
     FifoVerdict::not_theirs},
};

TEST(Trust, AnotherUsersFifoOnlyWhereNobodyCouldHavePlantedIt)
{
    for (const FifoCase& c : fifo_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge_fifo(c.fifo_owner, FolderFacts{c.folder_mode, c.folder_owner}, caller, c.input_owner), c.verdict);
    }
}

struct ExistingCase {
    const char* name;
    ExistingFacts facts;
    ExistingVerdict verdict;
};

constexpr FolderFacts public_sticky{041777, root};
constexpr FolderFacts own_folder{040755, caller};
// Writable by everyone but without the sticky bit, so the rule for planted files does not apply
// and a FIFO here reaches its own rule.
constexpr FolderFacts shared_folder{040777, other};

// kind, owner, holder, caller, input owner, named after the input, a writable device.
const ExistingCase existing_cases[] = {
    {"the caller's file", {FoundKind::regular, caller, own_folder, caller, caller, false, false}, ExistingVerdict::write},
    {"a file named after the input", {FoundKind::regular, caller, own_folder, caller, caller, true, false},
     ExistingVerdict::write},
    {"another user's file planted in /tmp", {FoundKind::regular, other, public_sticky, caller, caller, false, false},
     ExistingVerdict::planted_file},
    {"the folder owner's file in /tmp", {FoundKind::regular, root, public_sticky, caller, caller, false, false},
     ExistingVerdict::write},
    {"another user's FIFO planted in /tmp", {FoundKind::fifo, other, public_sticky, caller, other, false, false},
     ExistingVerdict::planted_file},
    {"a folder", {FoundKind::folder, caller, own_folder, caller, caller, false, false}, ExistingVerdict::folder},
    {"a disk, even named after the input", {FoundKind::block_device, root, own_folder, caller, caller, true, false},
     ExistingVerdict::block_device},
    {"the null device", {FoundKind::character_device, root, own_folder, caller, caller, false, true},
     ExistingVerdict::write},
    {"a watchdog", {FoundKind::character_device, root, own_folder, caller, caller, false, false},
     ExistingVerdict::other_device},
    {"the null device where the name was made from the input's",
     {FoundKind::character_device, root, own_folder, caller, caller, true, true}, ExistingVerdict::not_a_file},
    {"the caller's FIFO", {FoundKind::fifo, caller, shared_folder, caller, caller, false, false}, ExistingVerdict::write},
    {"the caller's FIFO where the name was made from the input's",
     {FoundKind::fifo, caller, own_folder, caller, caller, true, false}, ExistingVerdict::not_a_file},
    {"another user's FIFO in a shared folder", {FoundKind::fifo, other, shared_folder, caller, other, false, false},
     ExistingVerdict::foreign_fifo},
    {"another user's FIFO in a folder of the caller's, input not theirs",
     {FoundKind::fifo, other, own_folder, caller, caller, false, false}, ExistingVerdict::not_theirs},
    {"a socket: its opening says why not", {FoundKind::other, other, own_folder, caller, caller, false, false},
     ExistingVerdict::write},
};

// Some rows fix which check wins where two could apply. Another user's FIFO in /tmp is
// planted_file and not foreign_fifo, and a disk is block_device even where the name was made from
// the input's. Under such a made name a regular file passes, but the null device and the caller's
// own FIFO give not_a_file.
TEST(Trust, WhatTheOutputPathMayNameAlready)
{
    for (const ExistingCase& c : existing_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge_existing_output(c.facts), c.verdict);
    }
}

struct OccupantCase {
    const char* name;
    OccupantFacts facts;
    AtTarget expected;
};

// Seven bools by position: they must keep the order of the members of OccupantFacts, since a
// swapped pair would still compile and test another case.
OccupantFacts facts(bool present, bool checked, bool regular, bool is_input, bool same_protection, bool moved_on,
                    bool begins_replaceably)
{
    return {present, checked, regular, is_input, same_protection, moved_on, begins_replaceably};
}

// A file already checked is replaced no matter how it begins. One that was not checked must be
// regular, not the input, and have both same_protection and begins_replaceably; failing one of
// these gives changed. moved_on has to come before begins_replaceably: its row has that one false
// too and would otherwise give changed instead of look_again.
TEST(Trust, WhatMayStandAtTheTargetWhenTheOutputIsPutInPlace)
{
    // present, checked, regular, is_input, same_protection, moved_on, begins_replaceably
    const OccupantCase cases[] = {
        {"nothing there", facts(false, false, false, false, true, false, false), AtTarget::vacant},
        {"the checked file", facts(true, true, true, false, true, false, true), AtTarget::replace},
        {"the checked file, even if it no longer looks like a WAVE", facts(true, true, true, false, true, false, false),
         AtTarget::replace},
        {"another run's finished output", facts(true, false, true, false, true, false, true), AtTarget::replace},
        {"a recording that appeared", facts(true, false, true, false, true, false, false), AtTarget::changed},
        {"a WAVE file more open than the new one", facts(true, false, true, false, false, false, true),
         AtTarget::changed},
        {"a link, a FIFO or a folder", facts(true, false, false, false, true, false, true), AtTarget::changed},
        {"the input, renamed there", facts(true, false, true, true, true, false, true), AtTarget::changed},
        {"renamed over again while looked at", facts(true, false, true, false, true, true, false),
         AtTarget::look_again},
    };
    for (const OccupantCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide_at_target(c.facts), c.expected);
    }
}

} // namespace
