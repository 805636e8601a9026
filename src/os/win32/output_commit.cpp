// The complete output put in place of the target, or discarded: what is at the target's name
// now is examined once more, and only what the run could have replaced from the start is.
#include "os/os.h"
#include "os/batch_outputs.h"
#include "core/output_name.h"
#include "core/devices.h"
#include "core/trust.h"
#include "core/wav_header.h"
#include "os/win32/output.h"

using namespace win32;

namespace {

// Empties a target written in place whose handle was already lost.
void empty_by_name(const std::wstring& name)
{
    const HANDLE file =
        CreateFileW(name.c_str(), GENERIC_WRITE, share_all, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
}

// The in-place target gets its first bytes last, so that until it is complete it never begins
// like a WAVE file: a run killed on the way leaves no file that looks like a whole recording.
OutputStep commit_in_place(OutputFile& output)
{
    const HANDLE file = as_handle(output.handle);
    output.handle = -1;
    const auto held = static_cast<DWORD>(held_back_count(0, output.written));
    DWORD written = 0;
    bool restored = false;
    if (!SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
        output.error = GetLastError();
    } else if (!WriteFile(file, output.held_back.data(), held, &written, nullptr)) {
        output.error = GetLastError();
    } else if (written != held) {
        output.error = ERROR_WRITE_FAULT; // a write that takes less and says nothing
    } else if (output.durable && !FlushFileBuffers(file)) {
        output.error = GetLastError();
    } else {
        restored = true;
        give_kept_times(file, output); // once its last byte is written
    }
    if (!restored) {
        SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN);
        SetEndOfFile(file);
        CloseHandle(file);
        end_batch_in_place_claim();
        return OutputStep::failed;
    }
    if (!CloseHandle(file)) {
        output.error = GetLastError();
        empty_by_name(output.target.name);
        end_batch_in_place_claim();
        return OutputStep::failed;
    }
    {
        // Another input of the batch that meets this file later is refused, as for a new file.
        const HeldOutputNames names;
        keep_batch_output(output.target.device, output.target.index);
    }
    end_batch_in_place_claim();
    return OutputStep::done;
}

enum class Occupant {
    checked,    // the file that was checked when the run began
    acceptable, // another file, which the same checks would have let the run replace
    absent,
    other,      // anything else: a directory, a recording, the input
    unknown,    // it could not be examined; `error` says why
};

// Whether the file `identity` is an output of this batch, and then what it is to the calling
// worker: an earlier input's keeps the name (a collision), a later input's gives it up.
bool is_batch_output(const FileIdentity& identity, Occupant& occupant)
{
    switch (batch_output_at(identity.volume, identity.index)) {
    case RunOutput::none:
        return false;
    case RunOutput::earlier:
        occupant = Occupant::other;
        return true;
    case RunOutput::later:
        occupant = Occupant::acceptable;
        return true;
    }
    return false;
}

// What is at the target now, as decide_at_target rules. A run that wrote the same output
// meanwhile leaves a WAVE file there, which this run replaces in turn: the last one to finish
// wins. ReplaceFileW gives the new file what the file there had (its ACL among them), so its
// protection is its owner's choice whoever wrote it. An output of this batch is judged by
// whose it is instead: an earlier input's (at a name that the file system takes as this one's,
// such as a short 8.3 name) keeps the name, and a later input's, put there first, gives it up.
// Called with the batch's names held.
Occupant find_occupant(const OutputTarget& target, SystemError& error)
{
    const HANDLE file = CreateFileW(target.name.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return is_absent(error) ? Occupant::absent : Occupant::unknown;
    }
    OccupantFacts facts;
    facts.present = true;
    FileIdentity identity;
    bool directory = false;
    bool known = true;
    if (GetFileType(file) == FILE_TYPE_DISK) {
        if (!identify(file, identity) || !is_directory(file, directory)) {
            error = GetLastError();
            known = false;
        } else if (Occupant batch_output = Occupant::other; is_batch_output(identity, batch_output)) {
            CloseHandle(file); // opened only for reading
            return batch_output;
        } else {
            facts.checked = target.kind == OutputKind::regular_file && same_file(identity, {target.device, target.index});
            facts.regular = !directory;
        }
    }
    if (known && facts.regular && !facts.checked) {
        const OutputCheck check = examine_regular_file(file, identity, error);
        known = check != OutputCheck::uncheckable;
        facts.is_input = check == OutputCheck::is_input || check == OutputCheck::is_standard_output;
        facts.begins_replaceably = check == OutputCheck::usable;
    }
    CloseHandle(file); // opened only for reading
    if (!known) {
        return Occupant::unknown;
    }
    switch (decide_at_target(facts)) {
    case AtTarget::vacant:
        return Occupant::absent;
    case AtTarget::replace:
        return facts.checked ? Occupant::checked : Occupant::acceptable;
    case AtTarget::look_again:
    case AtTarget::changed:
        break;
    }
    return Occupant::other;
}

enum class Replacement {
    done,
    failed,  // `error` says why; the earlier file is as it was, the new file still there
    overtaken, // another run's output took the target meanwhile: what is there now is examined again
};

// Puts the complete new file in place of the earlier one. ReplaceFileW gives it the earlier
// file's ACL, attributes, alternate data streams and creation time, as replacing a file in
// place would keep them. The earlier file is moved to a backup name first, because without
// one a replacement that fails half way leaves no earlier file at all.
Replacement replace_earlier_file(OutputFile& output)
{
    const wchar_t* const target = output.target.name.c_str();
    const wchar_t* const replacement = output.new_name.c_str();
    const std::wstring backup = directory_part(output.target.name) + fresh_name();
    if (ReplaceFileW(target, replacement, backup.c_str(), 0, nullptr, nullptr)) {
        // Should this fail, the earlier file stays under the backup name: the run still succeeded.
        DeleteFileW(backup.c_str());
        return Replacement::done;
    }
    output.error = GetLastError();
    if (output.error == ERROR_FILE_NOT_FOUND) {
        return Replacement::overtaken; // another run replaced it first
    }
    if (output.error != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        return Replacement::failed;
    }
    // The earlier file went to the backup name and the new one could not take its place.
    // Wine does the two steps apart, and another run may put its own output there in between.
    if (MoveFileExW(backup.c_str(), target, 0)) {
        return Replacement::failed; // the earlier file is back
    }
    const DWORD restore_error = GetLastError();
    if (restore_error == ERROR_ALREADY_EXISTS || restore_error == ERROR_FILE_EXISTS) {
        // Another run's complete output is there now; the earlier file, which either run
        // replaces, goes, and this run's output replaces the other one in turn.
        DeleteFileW(backup.c_str());
        return Replacement::overtaken;
    }
    // The earlier file stays under the backup name, which is still better than removing it.
    return Replacement::failed;
}

enum class Renaming {
    done,
    kept,     // --no-clobber, and a file appeared at the name meanwhile: it stays, the new file goes
    collided, // an earlier input's output of this batch appeared there: it stays, the new file goes
    taken,    // a file appeared at the name meanwhile: it is examined
    failed,   // `error` says why
};

// Renames the new file to the target's name, found free. Without MOVEFILE_REPLACE_EXISTING:
// whatever appeared there meanwhile is examined first.
Renaming rename_to_free_name(OutputFile& output, SystemError& error)
{
    if (MoveFileExW(output.new_name.c_str(), output.target.name.c_str(), 0)) {
        return Renaming::done;
    }
    error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
        return Renaming::failed;
    }
    if (!output.target.keep_existing) {
        return Renaming::taken;
    }
    // --no-clobber keeps what was there first, but an output of this same batch is no earlier
    // run's work: an earlier input's is a collision, and a later input's, put there first,
    // gives the name to this one.
    RunOutput met = RunOutput::none;
    if (FileIdentity there; identity_at(output.target.name, there)) {
        met = batch_output_at(there.volume, there.index);
    }
    if (met == RunOutput::later) {
        return Renaming::taken;
    }
    DeleteFileW(output.new_name.c_str()); // what appeared there meanwhile stays
    return met == RunOutput::earlier ? Renaming::collided : Renaming::kept;
}

// Keeps the file now at the target's name as the output of this worker's input, so that a
// later input whose output name leads to it is refused: by the new file's own identity, and by
// what the name opens now, should the replacement have left the earlier file's identity there.
void keep_placed_output(const OutputFile& output, const FileIdentity& placed)
{
    if (!keeping_batch_outputs()) {
        return;
    }
    keep_batch_output(placed.volume, placed.index);
    if (FileIdentity there; identity_at(output.target.name, there) && !same_file(there, placed)) {
        keep_batch_output(there.volume, there.index);
    }
}

// Removes the new file that could not be put in place. A replacement that failed half way may
// have given it the earlier one's attributes, read-only among them, which would keep it from
// being removed.
OutputStep remove_new_file(const OutputFile& output)
{
    SetFileAttributesW(output.new_name.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(output.new_name.c_str());
    return OutputStep::failed;
}

// Renames the complete, closed new file to the target, or replaces what is there now, as long
// as that is the checked file or one that the run could have replaced from the start.
// `placed` is the new file's identity, which a batch keeps.
OutputStep put_in_place(OutputFile& output, const FileIdentity& placed)
{
    // Nothing of this run may hold the earlier file while it is replaced.
    close_existing(output.target);
    // From the look at the name to the output's identity kept: no other worker of the batch
    // may put a file at a name that this one found free.
    const HeldOutputNames names;
    // Runs that write one output at the same time may overtake one another a few times; each
    // time, what is at the target is examined again.
    for (int attempt = 0; attempt < looks_at_a_renamed_name; ++attempt) {
        SystemError error = 0;
        Occupant occupant = Occupant::absent;
        if (output.target.kind == OutputKind::regular_file || attempt > 0) {
            occupant = find_occupant(output.target, error);
        }
        if (occupant == Occupant::absent) {
            switch (rename_to_free_name(output, error)) {
            case Renaming::done:
                keep_placed_output(output, placed);
                return OutputStep::done;
            case Renaming::kept:
                return OutputStep::kept;
            case Renaming::collided:
                return OutputStep::changed;
            case Renaming::taken:
                output.error = error; // the reason, should the runs overtake one another every time
                continue;
            case Renaming::failed:
                occupant = Occupant::unknown;
                break;
            }
        }
        if (occupant == Occupant::other) {
            DeleteFileW(output.new_name.c_str());
            return OutputStep::changed;
        }
        if (occupant == Occupant::unknown) {
            output.error = error;
            break;
        }
        const Replacement replaced = replace_earlier_file(output);
        if (replaced == Replacement::done) {
            keep_placed_output(output, placed);
            give_kept_times_by_name(output); // the replacement took the earlier file's creation time
            return OutputStep::done;
        }
        if (replaced == Replacement::failed) {
            break;
        }
    }
    return remove_new_file(output);
}

OutputStep commit_new_file(OutputFile& output)
{
    const HANDLE file = as_handle(output.handle);
    output.handle = -1;
    give_kept_times(file, output); // before it has its name: it is never seen with another time
    // A batch keeps its outputs by identity, taken while the new file is still this run's own.
    FileIdentity placed;
    if (keeping_batch_outputs() && !identify(file, placed)) {
        output.error = GetLastError();
        CloseHandle(file); // marked for deletion: closing removes it
        if (!delete_on_close) {
            DeleteFileW(output.new_name.c_str());
        }
        return OutputStep::failed;
    }
    if (delete_on_close && !mark_for_deletion(file, false)) {
        output.error = GetLastError();
        CloseHandle(file); // still marked: closing removes it
        return OutputStep::failed;
    }
    if (!CloseHandle(file)) {
        output.error = GetLastError();
        DeleteFileW(output.new_name.c_str());
        return OutputStep::failed;
    }
    return put_in_place(output, placed);
}

} // namespace

OutputStep commit_output(OutputFile& output)
{
    // The lock is held throughout, so an interruption meets the output either unfinished, and
    // removes it, or in place, and lets the run end as it would have.
    AcquireSRWLockExclusive(&worker_outputs[worker_slot].lock);
    OutputStep step = OutputStep::done;
    if (!output.new_name.empty()) {
        step = commit_new_file(output);
    } else if (output.in_place) {
        step = commit_in_place(output);
    } else {
        const HANDLE file = as_handle(output.handle);
        output.handle = -1;
        if (!CloseHandle(file)) {
            output.error = GetLastError();
            step = OutputStep::failed;
        }
    }
    close_existing(output.target);
    forget_unfinished();
    worker_outputs[worker_slot].state.committed = step == OutputStep::done;
    ReleaseSRWLockExclusive(&worker_outputs[worker_slot].lock);
    return step;
}

void discard_output(OutputFile& output)
{
    AcquireSRWLockExclusive(&worker_outputs[worker_slot].lock);
    const HANDLE file = as_handle(output.handle);
    output.handle = -1;
    if (file != INVALID_HANDLE_VALUE) {
        if (output.in_place) {
            SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN);
            SetEndOfFile(file);
        }
        CloseHandle(file); // a new file marked for deletion goes with it
    }
    end_batch_in_place_claim();
    if (!output.new_name.empty() && !delete_on_close) {
        DeleteFileW(output.new_name.c_str());
    }
    close_existing(output.target);
    forget_unfinished();
    ReleaseSRWLockExclusive(&worker_outputs[worker_slot].lock);
}
