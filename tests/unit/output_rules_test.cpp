/*
 * Checks the rules that decide whether and how an output may be written: whose file or FIFO may be
 * filled, which mode a replaced file gets, which devices are accepted, and what may be replaced at
 * the target. The rules are called with plain numbers, flags and paths, so no test touches a real
 * file, owner or device. Most tests walk a table whose rows name their case, and SCOPED_TRACE puts
 * that name into a failure. Modes are octal, with the set-id and sticky bits in the leading digit.
 */
#include "core/output_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// 0 is the superuser's id; the other two only have to differ from it and from each other.
constexpr std::uint32_t root = 0;
constexpr std::uint32_t caller = 1000;
constexpr std::uint32_t other = 2000;

struct OwnerCase {
    const char* name;
    std::uint32_t file_owner;
    std::uint32_t caller;
    std::uint32_t input_owner;
    bool filled;
};

// A file is filled if its owner is the caller or also owns the input. Root gets no exception: as
// caller 0 with an input of 0, it is refused a file owned by 2000.
constexpr OwnerCase owner_cases[] = {
    {"the caller's own file", caller, caller, caller, true},
    {"the caller's own file, another user's input", caller, caller, other, true},
    {"another user's file, the caller's input", other, caller, caller, false},
    {"another user's file, root converting root's private input", other, root, root, false},
    {"another user's file, that user's own input", other, caller, other, true},
    {"root's file, a user converting root's input", root, caller, root, true},
    {"root's file, a user converting their own input", root, caller, caller, false},
};

TEST(OutputRules, AnotherUsersFileIsFilledOnlyWithTheirOwnRecording)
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
    // Whether the output's group is the input's group; if not, the group is judged by what the
    // input grants to others.
    bool same_group;
    std::uint32_t mode;
};

// The folder decides first: if neither group nor others can write in it, the earlier mode stays
// whole. Otherwise only read bits can be lost, each one that the input does not grant. With 0666
// over an input of 0600, both read bits go and the write bits stay, giving 0622. An input of 0644
// keeps group read even for another group, because everyone may read it.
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

TEST(OutputRules, AReplacedOutputIsNoMoreOpenThanItsInputWhereOthersMayWrite)
{
    for (const ReplacedModeCase& c : replaced_mode_cases) {
        SCOPED_TRACE(c.name);
        // The second value in the braces is root for each row, so the rows vary the folder's mode
        // alone.
        EXPECT_EQ(replaced_output_mode(c.earlier, {c.folder, root}, c.input, c.same_group), c.mode);
    }
}

TEST(OutputRules, GroupBitsOnlyWhereTheGroupIsTheInputs)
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

// The order of the checks shows in the verdicts. The caller's own FIFO is written in whatever
// folder it stands. Another user's FIFO is foreign as soon as group or others can write in the
// folder, sticky or not, even if the input is theirs. Only in a folder closed to others does the
// input's owner count, and decide between write and not_theirs.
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

TEST(OutputRules, AnotherUsersFifoOnlyWhereNobodyCouldHavePlantedIt)
{
    for (const FifoCase& c : fifo_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge_fifo(c.fifo_owner, FolderFacts{c.folder_mode, c.folder_owner}, caller, c.input_owner), c.verdict);
    }
}

struct DeviceCase {
    const char* name;
    std::uint32_t major;
    std::uint32_t minor;
    bool writable;
};

// The numbers alone are judged; the path is just a label. Majors 1 and 5 are decided by the minor,
// so 5,1 passes and 5,2 does not. For the pty slaves, 136 and 143 pass while their neighbours 135
// and 144 are refused, which pins both ends of the range.
constexpr DeviceCase device_cases[] = {
    {"/dev/null", 1, 3, true},
    {"/dev/zero", 1, 5, true},
    {"/dev/full", 1, 7, true},
    {"/dev/mem", 1, 1, false},
    {"/dev/kmem", 1, 2, false},
    {"/dev/port", 1, 4, false},
    {"/dev/random", 1, 8, false},
    {"/dev/tty", 5, 0, true},
    {"/dev/console", 5, 1, true},
    {"/dev/ptmx", 5, 2, false},
    {"/dev/tty1", 4, 1, true},
    {"/dev/ttyS0", 4, 64, true},
    {"/dev/pts/0", 136, 0, true},
    {"/dev/pts/1024", 143, 0, true},
    {"/dev/ttyUSB0", 188, 0, true},
    {"/dev/ttyAMA0", 204, 64, true},
    {"/dev/hvc0", 229, 0, true},
    {"/dev/sg0", 21, 0, false},
    {"/dev/mtd0", 90, 0, false},
    {"/dev/watchdog", 10, 130, false},
    {"/dev/fb0", 29, 0, false},
    {"/dev/i2c-1", 89, 1, false},
    {"a terminal-looking number past the pty range", 144, 0, false},
    {"the pty masters, just below the slaves", 135, 0, false},
};

TEST(OutputRules, OnlyHarmlessCharacterDevicesAreWritten)
{
    for (const DeviceCase& c : device_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_writable_linux_device(c.major, c.minor), c.writable);
    }
}

struct WindowsDeviceCase {
    const wchar_t* path;
    bool device;
};

TEST(OutputRules, WindowsDevicesOtherThanNulAndTheConsoleAreNamed)
{
    const WindowsDeviceCase cases[] = {
        {L"COM1", true},
        {L"com3.wav", true},
        {L"D:\\takes\\LPT1.wav", true},
        {L"takes/aux", true},
        {L"PRN ", true},
        {L"C:COM2", true},
        {L"\\\\.\\COM10", true},
        {L"\\\\.\\Tape0", true},
        {L"\\\\?\\Watchdog", true},
        {L"\\\\.\\NUL", false},
        {L"\\\\.\\CON", false},
        {L"\\\\.\\CONOUT$", false},
        {L"\\\\.\\pipe\\player", false},
        {L"\\\\?\\C:\\takes\\out.wav", false},
        {L"\\\\?\\UNC\\server\\share\\out.wav", false},
        {L"NUL", false},
        {L"CON", false},
        {L"com1x.wav", false},
        {L"COM0", false},
        {L"compact.wav", false},
        {L"take.raw.wav", false},
        {L"D:\\lpt\\take.wav", false},
    };
    for (const WindowsDeviceCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
        EXPECT_EQ(names_windows_device(c.path), c.device);
    }
}

struct OccupantCase {
    const char* name;
    OccupantFacts facts;
    AtTarget expected;
};

// The braces fill OccupantFacts by position, and all seven values are bool, so a swapped pair
// would still compile. Keep this order in step with the struct and with the rows below.
OccupantFacts facts(bool present, bool checked, bool regular, bool is_input, bool same_protection, bool moved_on,
                    bool begins_replaceably)
{
    return {present, checked, regular, is_input, same_protection, moved_on, begins_replaceably};
}

// The checked file is replaced whatever it begins with now. A file not checked before must pass on
// all counts: regular, not the input, same protection and a replaceable beginning. One failure
// gives changed, but moved_on gives look_again instead, even though the beginning does not fit
// either.
TEST(OutputRules, WhatMayStandAtTheTargetWhenTheOutputIsPutInPlace)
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

// A set-group-id folder gives a new output the folder's group: it gets what others get, so that
// the folder's own group is never the one kept out of a file that everyone else may read.
TEST(OutputRules, ModeForAnotherGroup)
{
    EXPECT_EQ(mode_for_another_group(0644), 0644u);
    // The group digit is replaced by the others' digit, so it can grow as well as shrink: 0604
    // becomes 0644, while 0640 becomes 0600.
    EXPECT_EQ(mode_for_another_group(0604), 0644u);
    EXPECT_EQ(mode_for_another_group(0640), 0600u);
    EXPECT_EQ(mode_for_another_group(0660), 0600u);
    EXPECT_EQ(mode_for_another_group(0666), 0666u);
}

} // namespace
