// The POSIX commit of the output: putting it in place so that a finished run leaves a file no
// more open than the one it replaced, and what was there stays wherever the output cannot go.
#include "os/os.h"
#include "os/batch_outputs.h"
#include "os/posix/internal.h"
#include "os/posix/linux_calls.h"
#include "os/posix/output.h"
#include "core/output_name.h"
#include "core/trust.h"
#include "core/wav_header.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives the new file what the earlier one had: owner and group, extended attributes (ACLs
// among them) and permission bits. Only root may give a file away, so another user's file
// replaced by someone else becomes theirs, with its group kept, which anyone in it may do.
bool carry_protection(OutputFile& output, int descriptor, mode_t& mode)
{
    struct stat earlier {};
    struct stat now {};
    if (fstat(static_cast<int>(output.target.existing), &earlier) != 0 || fstat(descriptor, &now) != 0) {
        output.error = static_cast<SystemError>(errno);
        return false;
    }
    if (now.st_uid != earlier.st_uid || now.st_gid != earlier.st_gid) {
        if (fchown(descriptor, earlier.st_uid, earlier.st_gid) != 0 && !file_system_sets_no_modes(errno, true)) {
            if (errno != EPERM || (now.st_gid != earlier.st_gid && fchown(descriptor, static_cast<uid_t>(-1),
                                                                        earlier.st_gid) != 0)) {
                output.error = static_cast<SystemError>(errno);
                return false;
            }
        }
    }
    int error = 0;
    if (!carry_extended_attributes(static_cast<int>(output.target.existing), descriptor, error)) {
        output.error = static_cast<SystemError>(error);
        return false;
    }
    // Last: a change of owner clears the set-id bits, and the mode must match the ACL's mask,
    // which the narrowing of the group bits narrows too.
    struct stat folder {};
    if (fstat(folder_of(output.target), &folder) != 0) {
        output.error = static_cast<SystemError>(errno);
        return false;
    }
    mode = static_cast<mode_t>(replaced_output_mode(
        static_cast<std::uint32_t>(earlier.st_mode & 07777),
        folder_facts(folder),
        output.target.permissions, static_cast<std::uint32_t>(earlier.st_gid) == output.target.input_group));
    return true;
}

// Puts `from` at `to` in `folder` only where nothing has that name: 0, or why not (EEXIST:
// something has it). A rename that refuses to replace, where the file system has one (FAT
// cards do, and have no hard links); else a link, which fails on a taken name; else, where there
// is neither, a look at the name and a rename, with a moment between them.
int place_without_replacing(int folder, const char* from, const char* to)
{
    if (const int renamed = rename_without_replacing(folder, from, to); renamed == 0) {
        return 0;
    } else if (renamed != EINVAL && renamed != ENOSYS && renamed != EOPNOTSUPP) {
        return renamed;
    }
    if (linkat(folder, from, folder, to, 0) == 0) {
        unlinkat(folder, from, 0);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
        return errno;
    }
    struct stat there {};
    if (fstatat(folder, to, &there, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    if (errno != ENOENT) {
        return errno;
    }
    return renameat(folder, from, folder, to) == 0 ? 0 : errno;
}

// The facts about the file `status` at the target's name that decide_at_target rules on; the
// file is opened and its beginning read only where those decide. `moved_on`: another file came
// to the name meanwhile.
OccupantFacts facts_of_occupant(const OutputFile& output, const struct stat& status, const struct stat& new_file)
{
    OccupantFacts facts;
    facts.present = true;
    facts.checked = output.target.kind == OutputKind::regular_file && is_target(status, output.target);
    facts.regular = S_ISREG(status.st_mode);
    facts.is_input = same_file(identity_of(status), checked_input);
    facts.same_protection = (status.st_mode & 07777) == (new_file.st_mode & 07777) && status.st_uid == new_file.st_uid &&
                            status.st_gid == new_file.st_gid;
    if (!facts.checked && facts.regular && !facts.is_input && facts.same_protection) {
        const int occupant = retrying_openat(folder_of(output.target), output.target.name.c_str(),
                                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat opened {};
        facts.moved_on = occupant < 0 ? errno == ENOENT : fstat(occupant, &opened) != 0 || !same_file(opened, status);
        int error = 0;
        facts.begins_replaceably = occupant >= 0 && !facts.moved_on && begins_replaceably(occupant, error);
        if (occupant >= 0) {
            close(occupant);
        }
    }
    return facts;
}

// Whether what is at the target's name now may still be replaced, as decide_at_target rules.
OutputStep check_still_replaceable(OutputFile& output, const struct stat& new_file)
{
    // Another run may rename its output over the name between the look and the open; each
    // such change is looked at afresh, a few times.
    for (int looks = 1;; ++looks) {
        OccupantFacts facts;
        struct stat status {};
        if (fstatat(folder_of(output.target), output.target.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                output.error = static_cast<SystemError>(errno);
                return OutputStep::failed;
            }
        } else {
            // An output of this batch, at a name that the file system takes as this one's (a
            // case-insensitive card): the earlier input keeps the name.
            switch (batch_output_at(static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino))) {
            case RunOutput::none:
                break;
            case RunOutput::earlier:
                return OutputStep::changed;
            case RunOutput::later:
                return OutputStep::done;
            }
            facts = facts_of_occupant(output, status, new_file);
            if (facts.moved_on && looks == looks_at_a_renamed_name) {
                return OutputStep::changed;
            }
        }
        switch (decide_at_target(facts)) {
        case AtTarget::vacant:
        case AtTarget::replace:
            return OutputStep::done;
        case AtTarget::look_again:
            continue;
        case AtTarget::changed:
            return OutputStep::changed;
        }
    }
}


// Empties a target written in place whose descriptor is gone, provided it is still that file.
void empty_in_place(const OutputFile& output)
{
    const int descriptor = retrying_openat(folder_of(output.target), output.target.name.c_str(),
                                           O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        return;
    }
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && is_target(status, output.target)) {
        empty_file(descriptor);
    }
    close(descriptor);
}

OutputStep commit_in_place(OutputFile& output)
{
    const int descriptor = static_cast<int>(output.handle);
    HeldInterruptions held;
    // The tag goes in last, so that a run killed before this never looks like a recording.
    const std::size_t tag_size = held_back_count(0, output.written);
    const ssize_t written = pwrite_retrying(descriptor, output.held_back.data(), tag_size, 0);
    if (written != static_cast<ssize_t>(tag_size)) {
        return fail_with(output, written < 0 ? errno : EIO);
    }
    give_kept_times(descriptor, output); // once its last byte is written
    if (output.durable && fsync(descriptor) != 0) {
        return fail_with(output, errno);
    }
    forget_in_place();
    output.handle = -1;
    if (close(descriptor) != 0) {
        output.error = static_cast<SystemError>(errno);
        empty_in_place(output);
        end_batch_in_place_claim();
        release_target(output.target);
        return OutputStep::failed;
    }
    {
        // Another input of the batch that meets this file later is refused, as for a new file.
        const HeldOutputNames names;
        keep_batch_output(output.target.device, output.target.index);
    }
    end_batch_in_place_claim();
    ignore_interruptions(held);
    release_target(output.target);
    return OutputStep::done;
}

// A device or a FIFO written directly: closed, with nothing to put in place.
OutputStep close_written_node(OutputFile& output)
{
    const int descriptor = static_cast<int>(output.handle);
    output.handle = -1;
    const bool closed = close(descriptor) == 0;
    const int error = errno;
    release_target(output.target);
    if (!closed) {
        output.error = static_cast<SystemError>(error);
        return OutputStep::failed;
    }
    return OutputStep::done;
}

// A file that replaces another gets its final owner, attributes and mode only now, so that it
// is never more open than what it replaces while it is written. A new output was made with its
// own mode.
OutputStep give_final_protection(OutputFile& output, int descriptor)
{
    if (output.target.kind != OutputKind::regular_file) {
        return OutputStep::done;
    }
    mode_t mode = 0;
    if (!carry_protection(output, descriptor, mode)) {
        discard_output(output);
        return OutputStep::failed;
    }
    if (fchmod(descriptor, mode) != 0 && !file_system_sets_no_modes(errno)) {
        return fail_with(output, errno);
    }
    return OutputStep::done;
}

// Names an unnamed new output: at once at the target's name where nothing is in its way (a new
// output), otherwise under a fresh name of its own, to be renamed over the target. 0, or why it
// could not be named.
int name_unnamed_file(OutputFile& output, int descriptor, bool& named_in_place)
{
    const int folder = folder_of(output.target);
    named_in_place = output.target.kind == OutputKind::absent && name_unnamed(descriptor, folder, output.target.name.c_str());
    for (int attempt = 0; attempt < fresh_names_tried && !named_in_place && output.new_name.empty(); ++attempt) {
        const std::string candidate = fresh_name();
        if (name_unnamed(descriptor, folder, candidate.c_str())) {
            output.new_name = candidate;
            remember_new_file(folder, output.new_name.c_str());
        } else if (errno != EEXIST) {
            break;
        }
    }
    return !named_in_place && output.new_name.empty() ? errno : 0;
}

// Closes the new file, once it has a name (name_unnamed_file) and its identity is in
// `new_file`: for what may stand in its way, and for a batch, which keeps its outputs by
// identity, taken before the file has a name, so that a failure leaves nothing named. 0, or
// why not; a file named at the target's name is then taken away again.
int close_new_file(OutputFile& output, int descriptor, struct stat& new_file, bool& named_in_place)
{
    const bool identity_kept = keeping_batch_outputs();
    if (identity_kept && fstat(descriptor, &new_file) != 0) {
        return errno;
    }
    if (output.new_name.empty()) {
        if (const int error = name_unnamed_file(output, descriptor, named_in_place); error != 0) {
            return error;
        }
    }
    if (!named_in_place && !identity_kept && fstat(descriptor, &new_file) != 0) {
        return errno;
    }
    output.handle = -1;
    if (close(descriptor) != 0) {
        const int error = errno;
        if (named_in_place) {
            unlinkat(folder_of(output.target), output.target.name.c_str(), 0);
        }
        return error;
    }
    return 0;
}

// --no-clobber: the new file goes to the target's name only where nothing has taken it since
// the check. `done` to go on, `named_in_place` telling whether the file is there now.
OutputStep put_without_replacing(OutputFile& output, bool& named_in_place)
{
    const int folder = folder_of(output.target);
    const char* const name = output.target.name.c_str();
    const int error = place_without_replacing(folder, output.new_name.c_str(), name);
    RunOutput met = RunOutput::none;
    if (struct stat there {}; error == EEXIST && fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
        met = batch_output_at(static_cast<std::uint64_t>(there.st_dev), static_cast<std::uint64_t>(there.st_ino));
    }
    if (error == 0) {
        named_in_place = true;
        return OutputStep::done;
    }
    if (met == RunOutput::later) {
        return OutputStep::done; // a later input's output, put there first: the earlier input takes the name
    }
    // An earlier input's output of this batch is a collision; anything else that took the name
    // was there first, and is kept.
    discard_output(output);
    output.error = static_cast<SystemError>(error);
    return met == RunOutput::earlier ? OutputStep::changed : error == EEXIST ? OutputStep::kept : OutputStep::failed;
}

// Renames the new file over the target's name, provided that what is there may still be replaced.
OutputStep replace_target(OutputFile& output, const struct stat& new_file)
{
    const OutputStep still = check_still_replaceable(output, new_file);
    if (still != OutputStep::done) {
        const SystemError error = output.error;
        discard_output(output);
        output.error = error;
        return still;
    }
    const int folder = folder_of(output.target);
    if (renameat(folder, output.new_name.c_str(), folder, output.target.name.c_str()) != 0) {
        return fail_with(output, errno);
    }
    return OutputStep::done;
}

} // namespace

OutputStep fail_with(OutputFile& output, int error)
{
    output.error = static_cast<SystemError>(error);
    discard_output(output);
    return OutputStep::failed;
}

void remember_new_file(int folder, const char* name)
{
    // The folder first: the handler reads the name, then the folder.
    unfinished_outputs[worker_slot].directory.store(folder);
    unfinished_outputs[worker_slot].name.store(name);
}

void remember_in_place(int descriptor)
{
    unfinished_outputs[worker_slot].descriptor.store(descriptor);
}

void forget_in_place()
{
    unfinished_outputs[worker_slot].descriptor.store(-1);
}

void forget_new_file()
{
    unfinished_outputs[worker_slot].name.store(nullptr);
    unfinished_outputs[worker_slot].directory.store(-1);
}

OutputStep commit_output(OutputFile& output)
{
    if (output.in_place) {
        return commit_in_place(output);
    }
    if (output.target.kind == OutputKind::other) {
        return close_written_node(output);
    }
    const int descriptor = static_cast<int>(output.handle);
    if (const OutputStep given = give_final_protection(output, descriptor); given != OutputStep::done) {
        return given;
    }
    give_kept_times(descriptor, output); // before it has its name: it is never seen with another time
    HeldInterruptions held;
    // From the look at the name to the output's identity kept: no other worker of the batch
    // may put a file at a name that this one found free.
    const HeldOutputNames names;
    struct stat new_file {};
    bool named_in_place = false;
    if (const int error = close_new_file(output, descriptor, new_file, named_in_place); error != 0) {
        return fail_with(output, error);
    }
    if (!named_in_place && output.target.keep_existing) {
        if (const OutputStep put = put_without_replacing(output, named_in_place); put != OutputStep::done) {
            return put;
        }
    }
    if (!named_in_place) {
        if (const OutputStep replaced = replace_target(output, new_file); replaced != OutputStep::done) {
            return replaced;
        }
    }
    if (!output.new_name.empty()) {
        keep_times_through_rename(folder_of(output.target), output.target.name.c_str(), new_file, output);
    }
    keep_batch_output(static_cast<std::uint64_t>(new_file.st_dev), static_cast<std::uint64_t>(new_file.st_ino));
    forget_new_file();
    ignore_interruptions(held);
    if (const int unsynced = make_name_durable(output); unsynced != 0) {
        output.durable = false; // in place, but not yet surely on the device: its input stays
        output.error = static_cast<SystemError>(unsynced);
    }
    release_target(output.target);
    return OutputStep::done;
}

void discard_output(OutputFile& output)
{
    HeldInterruptions held;
    if (output.handle >= 0) {
        if (output.in_place) {
            empty_file(static_cast<int>(output.handle));
            forget_in_place();
        }
        close_handle(output.handle);
    }
    end_batch_in_place_claim();
    if (!output.new_name.empty() && output.target.directory >= 0) {
        unlinkat(folder_of(output.target), output.new_name.c_str(), 0);
    }
    forget_new_file();
    release_target(output.target);
}
