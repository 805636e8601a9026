// What a run may write to, and what may stand at the output's name when the new file is put in
// place: pure decisions on facts that the platform files gather (owners, the kind of file, a
// device's numbers), the same on every platform, so that they can be tested without a shared
// machine. os_posix_output.cpp and os_win32_output.cpp gather the facts and act.
#pragma once

#include "core/path_walk.h"

#include <cstdint>
#include <string_view>

// Whether an existing file owned by `file_owner` may receive the samples of an input owned by
// `input_owner`: a run never lets anyone read what they could not read before, so another
// user's file is filled only with that user's own recording.
bool may_fill_file_of(std::uint32_t file_owner, std::uint32_t caller, std::uint32_t input_owner);

// Whether a new output keeps the group bits it was made with: only where its group is the
// input's (a set-group-id folder gives it the folder's group, whose members must not read a
// recording that its own group could not).
bool keeps_group_bits(std::uint32_t new_group, std::uint32_t input_group);

// The mode of a new output whose group is not the input's: its group gets what others get, no
// more (it could not read the input as a group) and no less (its members, whom the group bits
// alone decide for, would be the only ones kept out of a file that others may read).
std::uint32_t mode_for_another_group(std::uint32_t mode);

// The permission bits (with the set-id and sticky bits) that a replaced output gets from
// `earlier_mode`, the earlier file's: all of them, but in a folder that others may write. There
// anyone who may write the folder could have moved a more open file of the caller's to the
// output's name (or made a second name for one), so its bits say nothing of what the caller
// chose for this recording: its read bits for the group and for others are kept only where
// those could read the input (`input_mode`), the group's only where the output's group is the
// input's. Write bits are left as they were: they let nobody read the samples.
std::uint32_t replaced_output_mode(std::uint32_t earlier_mode, const FolderFacts& folder, std::uint32_t input_mode,
                                   bool same_group);

enum class FifoVerdict {
    write,        // the caller's own, or, where nobody else could have put it, its owner's with their own input
    foreign,      // another user's FIFO in a folder that others may write: planted for the run to fill
    not_theirs,   // another user's FIFO elsewhere, whose owner does not own the input
};

// Whether an existing FIFO owned by `fifo_owner`, in `folder`, is written.
FifoVerdict judge_fifo(std::uint32_t fifo_owner, const FolderFacts& folder, std::uint32_t caller,
                       std::uint32_t input_owner);

// Whether the Linux character device numbered `major`:`minor` is one that a run may write: the
// null, zero and full devices and terminals. Anything else (raw flash, SCSI generic, a
// watchdog that opening arms, I/O ports) is refused before it is opened.
bool is_writable_linux_device(std::uint32_t major, std::uint32_t minor);

// Whether a Windows path names a device that a run does not write: a serial or parallel port,
// AUX or PRN (by their reserved names, in any folder, with any extension), or any \\.\ or
// \\?\ device but NUL, CON, CONOUT$ and a named pipe. Disks and volumes are
// names_windows_disk's; a file reached through \\?\C:\ or \\?\UNC\ is no device.
bool names_windows_device(std::wstring_view path);

// What was found at the output's name right before the complete new file is put there.
struct OccupantFacts {
    bool present = false;            // something is at the name
    bool checked = false;            // it is the file that was checked when the run began
    bool regular = false;            // a regular file, not a folder, link, FIFO or device
    bool is_input = false;           // the input, or the file that standard output writes to
    bool same_protection = true;     // POSIX: its mode, owner and group are the new file's
    bool moved_on = false;           // replaced again while it was looked at
    bool begins_replaceably = false; // empty or a WAVE file
};

enum class AtTarget {
    vacant,     // nothing there: the new file takes the name without replacing anything
    replace,    // the checked file, or another run's finished output: replaced
    look_again, // another run renamed its output over the name meanwhile
    changed,    // anything else appeared meanwhile: left as it is, and the run fails
};

// The one rule for what may be replaced at the end of a run, on every platform: the file that
// was checked, nothing, or a file that the same checks would have let the run replace and that
// is as open as the new one (another run's finished output, the last one put in place winning).
AtTarget decide_at_target(const OccupantFacts& facts);
