// The POSIX commit of the output: putting it in place so that a finished run leaves a file no
// more open than the one it replaced, and what was there stays wherever the output cannot go.
#include "os/os.h"
#include "os/batch_outputs.h"
#include "os/posix/internal.h"
#include "os/posix/linux_calls.h"
#include "os/posix/output.h"
#include "core/output_name.h"
#include "core/output_rules.h"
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
        if (fchown(descriptor, earlier.st_uid, earlier.st_gid) != 0) {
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
        {static_cast<std::uint32_t>(folder.st_mode), static_cast<std::uint32_t>(folder.st_uid)},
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

// Whether what is at the target's name now may still be replaced, as decide_at_target rules.
OutputStep check_still_replaceable(OutputFile& output, const struct stat& new_file)
{
    const int folder = folder_of(output.target);
    const char* const name = output.target.name.c_str();
    // Another run may rename its output over the name between the look and the open; each
    // such change is looked at afresh, a few times.
    for (int looks = 1;; ++looks) {
        OccupantFacts facts;
        struct stat status {};
        facts.present = fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
        if (!facts.present && errno != ENOENT) {
            output.error = static_cast<SystemError>(errno);
            return OutputStep::failed;
        }
        if (facts.present) {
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
        }
        facts.checked = facts.present && output.target.kind == OutputKind::regular_file && is_target(status, output.target);
        facts.regular = S_ISREG(status.st_mode);
        facts.is_input = facts.present && same_file(identity_of(status), checked_input);
        facts.same_protection = (status.st_mode & 07777) == (new_file.st_mode & 07777) &&
                                status.st_uid == new_file.st_uid && status.st_gid == new_file.st_gid;
        int occupant = -1;
        if (facts.present && !facts.checked && facts.regular && !facts.is_input && facts.same_protection) {
            occupant = retrying_openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat opened {};
            facts.moved_on = occupant < 0 ? errno == ENOENT
                                          : fstat(occupant, &opened) != 0 || !same_file(identity_of(opened), identity_of(status));
            int error = 0;
            facts.begins_replaceably = occupant >= 0 && !facts.moved_on && begins_replaceably(occupant, error);
            if (occupant >= 0) {
                close(occupant);
            }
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
    ssize_t written;
    do {
        written = pwrite(descriptor, output.held_back.data(), tag_size, 0);
    } while (written < 0 && errno == EINTR);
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
    ignore_interruptions();
    release_target(output.target);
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
    const int descriptor = static_cast<int>(output.handle);
    if (output.target.kind == OutputKind::other) {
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

    // A file that replaces another gets its final owner, attributes and mode only now, so
    // that it is never more open than what it replaces while it is written. A new output was
    // made with its own mode.
    mode_t mode = 0;
    const bool replaces = output.target.kind == OutputKind::regular_file;
    if (replaces && !carry_protection(output, descriptor, mode)) {
        discard_output(output);
        return OutputStep::failed;
    }
    if (replaces && fchmod(descriptor, mode) != 0) {
        return fail_with(output, errno);
    }
    give_kept_times(descriptor, output); // before it has its name: it is never seen with another time

    const int folder = folder_of(output.target);
    const char* const name = output.target.name.c_str();
    HeldInterruptions held;
    // From the look at the name to the output's identity kept: no other worker of the batch
    // may put a file at a name that this one found free.
    const HeldOutputNames names;
    // What the file put in place looks like, for what may stand in its way, and for a batch,
    // which keeps its outputs by identity: there taken before the file has a name, so that a
    // failure leaves nothing named.
    struct stat new_file {};
    const bool identity_kept = keeping_batch_outputs();
    if (identity_kept && fstat(descriptor, &new_file) != 0) {
        return fail_with(output, errno);
    }
    bool named_in_place = false;
    if (output.new_name.empty()) {
        // An unnamed new output is named at once where nothing is in its way; otherwise it
        // gets a name of its own first and is renamed over the target.
        named_in_place = output.target.kind == OutputKind::absent && name_unnamed(descriptor, folder, name);
        for (int attempt = 0; attempt < fresh_names_tried && !named_in_place && output.new_name.empty(); ++attempt) {
            const std::string candidate = fresh_name();
            if (name_unnamed(descriptor, folder, candidate.c_str())) {
                output.new_name = candidate;
                remember_new_file(folder, output.new_name.c_str());
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (!named_in_place && output.new_name.empty()) {
            return fail_with(output, errno);
        }
    }
    if (!named_in_place && !identity_kept && fstat(descriptor, &new_file) != 0) {
        return fail_with(output, errno);
    }
    output.handle = -1;
    if (close(descriptor) != 0) {
        const int error = errno;
        if (named_in_place) {
            unlinkat(folder, name, 0);
        }
        return fail_with(output, error);
    }
    if (!named_in_place && output.target.keep_existing) {
        const int error = place_without_replacing(folder, output.new_name.c_str(), name);
        RunOutput met = RunOutput::none;
        if (struct stat there {}; error == EEXIST && fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
            met = batch_output_at(static_cast<std::uint64_t>(there.st_dev), static_cast<std::uint64_t>(there.st_ino));
        }
        if (error == 0) {
            named_in_place = true;
        } else if (met != RunOutput::later) {
            // An earlier input's output of this batch is a collision; anything else that took
            // the name was there first, and is kept.
            discard_output(output);
            output.error = static_cast<SystemError>(error);
            return met == RunOutput::earlier ? OutputStep::changed
                                             : error == EEXIST ? OutputStep::kept : OutputStep::failed;
        }
        // A later input's output, put there first: the earlier input takes the name, below.
    }
    if (!named_in_place) {
        const OutputStep still = check_still_replaceable(output, new_file);
        if (still != OutputStep::done) {
            const SystemError error = output.error;
            discard_output(output);
            output.error = error;
            return still;
        }
        if (renameat(folder, output.new_name.c_str(), folder, name) != 0) {
            return fail_with(output, errno);
        }
    }
    if (!output.new_name.empty()) {
        keep_times_through_rename(folder, name, new_file, output);
    }
    keep_batch_output(static_cast<std::uint64_t>(new_file.st_dev), static_cast<std::uint64_t>(new_file.st_ino));
    forget_new_file();
    ignore_interruptions();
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
