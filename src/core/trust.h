// The trust model, read top to bottom as the policy. The threat: other local users who may
// write the folders that a run goes through (/tmp, a shared project folder) and plant links,
// second names of files, FIFOs and files there, so that a run reads what they could not read,
// writes into what they want filled, or replaces what is not theirs. Who is trusted: the
// caller, root, and the owner of every folder trusted so far along the walk (WalkTrust). Each
// rule is a pure decision on facts that the platform files gather (owners, permission bits,
// the kind of file), the same on every platform, so that they can be tested without a shared
// machine; os/posix/walk.cpp makes the walk, os/posix/output_check.cpp and the Windows output
// act on the verdicts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// 1. Who is trusted.

// What decides whom a folder trusts: its permission bits (with the sticky bit) and its owner.
struct FolderFacts {
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
};

// Whether users other than the folder's owner may put names in it: group- or world-writable.
bool others_may_write(const FolderFacts& folder);

// Whether the folder is sticky and everyone may write it, like /tmp.
bool is_public_sticky(const FolderFacts& folder);

// Whom a walk trusts as it goes: the caller, root, and the owner of every folder trusted so far,
// starting with the folder the walk starts in (the root, or the folder the caller stands in).
// A folder entered whose owner is none of these, where someone else may have put it (it stands
// in a folder that others may write, or it was reached by "..", from below), is not trusted, and
// nothing below it is: `broken` stays set for the rest of the walk.
struct WalkTrust {
    std::uint32_t caller = 0;
    std::vector<std::uint32_t> owners; // of the folders trusted so far; root and the caller are always trusted
    bool broken = false;
};

// The trust of a walk by `caller` that starts in `start`.
WalkTrust trust_from(std::uint32_t caller, const FolderFacts& start);

// Whether `owner` is the caller, root, or the owner of a folder trusted so far.
bool is_trusted_owner(const WalkTrust& trust, std::uint32_t owner);

// Updates `trust` for entering `entered`: by its name in `holder`, or by ".." (`upward`), where
// it is not known who may have put it.
void enter_folder(WalkTrust& trust, const FolderFacts& holder, const FolderFacts& entered, bool upward);

// 2. Links.

// What a walk knows of a symbolic link before it reads its text.
struct LinkFacts {
    std::uint32_t owner = 0;
    std::uint64_t names = 1; // its hard links: a second name of a link is nobody's own making
};

enum class LinkVerdict {
    follow,
    foreign,             // in a folder that others may write, not of a trusted owner's making
    in_untrusted_folder, // below a folder that is not trusted: no link there is followed
};

// Whether a link in `holder` may be followed, for INPUT and OUTPUT alike: in a folder that
// others may write, only a trusted owner's link with one name; below a folder that is not
// trusted, none.
LinkVerdict judge_link(const WalkTrust& trust, const FolderFacts& holder, const LinkFacts& link);

// The walk's refusal of a link that it did not follow (judge_link's `foreign` and
// `in_untrusted_folder`), and the refusal that the run reports for it.
enum class WalkRefusal {
    foreign_link,
    untrusted_folder_link,
};

// Where the refused link stands, which decides whether the sticky folder's refusal names it.
// Two rules stand here, one for each side, as the run has always given them: an INPUT's link
// in any sticky folder that others may write is the sticky folder's refusal; an OUTPUT's only
// where the folder is public and sticky (like /tmp) and the link is the path's own last
// component, the name that would be written.
enum class RefusedLink {
    on_input_path,       // anywhere along an input's path
    on_output_path,      // before the last component of an output's path (or an output folder's)
    output_path_itself,  // the output path's own last component
};

enum class LinkRefusal {
    sticky_foreign_link,   // another user's link in a sticky folder, which the kernel refuses to follow too
    untrusted_link,        // another user's link (or a second name of one) where others may write
    untrusted_folder_link, // a link below a folder that is not trusted
};

// Which refusal a link that the walk refused in `holder` gets.
LinkRefusal refusal_of_walk(WalkRefusal refusal, const FolderFacts& holder, RefusedLink where);

// 3. Inputs.

// What decides whether a regular file may be read as INPUT.
struct FileFacts {
    std::uint32_t mode = 0;  // its permission bits
    std::uint64_t names = 1; // its hard links
};

// Whether a regular file in `holder` may be read as INPUT: a file with more than one name,
// where others may write or below a folder that is not trusted, only if everyone may read it
// anyway. Anyone who may write there could have made that name for a file they cannot read
// (fs.protected_hardlinks at 0), and whose owner it is says nothing of who made the name.
bool may_read_input(const WalkTrust& trust, const FolderFacts& holder, const FileFacts& file);

// 4. What may be written.

// Whether an existing regular file or FIFO owned by `file_owner` in `folder` may receive the
// caller's data: in a public sticky folder, only if it is the caller's or the folder owner's,
// so that nobody can plant a file there for another user to fill.
bool may_write_planted(std::uint32_t file_owner, const FolderFacts& folder, std::uint32_t caller);

// Whether an existing file owned by `file_owner` may receive the samples of an input owned by
// `input_owner`: a run never lets anyone read what they could not read before, so another
// user's file is filled only with that user's own recording.
bool may_fill_file_of(std::uint32_t file_owner, std::uint32_t caller, std::uint32_t input_owner);

enum class FifoVerdict {
    write,        // the caller's own, or, where nobody else could have put it, its owner's with their own input
    foreign,      // another user's FIFO in a folder that others may write: planted for the run to fill
    not_theirs,   // another user's FIFO elsewhere, whose owner does not own the input
};

// Whether an existing FIFO owned by `fifo_owner`, in `folder`, is written.
FifoVerdict judge_fifo(std::uint32_t fifo_owner, const FolderFacts& folder, std::uint32_t caller,
                       std::uint32_t input_owner);

// What the output's walk found at the end of its path, for judge_existing_output.
enum class FoundKind {
    regular,
    folder,
    block_device,
    character_device,
    fifo,
    other, // a socket: opening it fails with the system's reason
};

struct ExistingFacts {
    FoundKind kind = FoundKind::regular;
    std::uint32_t owner = 0;     // the file's
    FolderFacts holder;          // the folder it is in
    std::uint32_t caller = 0;
    std::uint32_t input_owner = 0;
    bool named_after_input = false; // the output path was made from the input's name
    bool writable_device = false;   // a character device that a run may write (devices.h)
};

enum class ExistingVerdict {
    write,
    folder,        // never written, nor replaced
    block_device,  // a disk or a partition, which a slip of a letter would destroy
    planted_file,  // another user's file or FIFO in a public sticky folder (may_write_planted)
    not_a_file,    // a FIFO or device where the path was made from the input's name
    other_device,  // a device other than the harmless ones
    foreign_fifo,  // judge_fifo's `foreign`
    not_theirs,    // judge_fifo's `not_theirs`
};

// Whether what the output path names now may be written: only a regular file is replaced; of
// the rest, only the caller's own FIFOs (or, where nobody else could have put one there, its
// owner's with their own input) and harmless devices, and none of them where the path was made
// from the input's name, which never means one and where a batch must not wait on one.
ExistingVerdict judge_existing_output(const ExistingFacts& facts);

// 5. How open a replacement may be.

// Whether a new output keeps the group bits it was made with: only where its group is the
// input's (a set-group-id folder gives it the folder's group, whose members must not read a
// recording that its own group could not).
bool keeps_group_bits(std::uint32_t new_group, std::uint32_t input_group);

// The permission bits (with the set-id and sticky bits) that a replaced output gets from
// `earlier_mode`, the earlier file's: all of them, but in a folder that others may write. There
// anyone who may write the folder could have moved a more open file of the caller's to the
// output's name (or made a second name for one), so its bits say nothing of what the caller
// chose for this recording: its read bits for the group and for others are kept only where
// those could read the input (`input_mode`), the group's only where the output's group is the
// input's. Write bits are left as they were: they let nobody read the samples.
std::uint32_t replaced_output_mode(std::uint32_t earlier_mode, const FolderFacts& folder, std::uint32_t input_mode,
                                   bool same_group);

// 6. What may stand at the output's name when the new file is put in place.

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

// The walk's path.

// The components of `path`, in order, without empty ones; a path that ends in a separator
// ends in ".", so that only a folder satisfies it. "/" alone gives no components.
std::vector<std::string> path_components(std::string_view path);
