// The Windows side of a run's output: the output path examined, the new file made beside the
// target and marked for deletion until it is complete, then put in its place. Every failing
// call's GetLastError() is kept where it fails, before any cleanup can overwrite it.
#include "os/os.h"
#include "core/path_walk.h"
#include "core/output_rules.h"
#include "os/win32/internal.h"
#include "core/output_name.h"
#include "core/wav_header.h"

#include <algorithm>
#include <atomic>
#include <cstring>

using namespace win32;

namespace {

// The input that the output was checked against: a file found at the target when the output is
// put in place must not be it either.
thread_local FileIdentity checked_input;

// Whether the new file is marked for deletion, which the file system honours however the
// process ends (Ctrl-C, taskkill /F, a crash); otherwise the console handler removes it by name.
thread_local bool delete_on_close = false;

// Whether opening failed because nothing is there. A name that the file system refuses
// (wildcards, "<", "|") counts too: no file can be reached by it, so it leads neither to the
// input nor anywhere else, and creating the output under it fails with the reason.
bool is_absent(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

// A name no other run picks: the process id, the clocks and a counter. Creation with
// CREATE_NEW settles any collision anyway.
std::wstring fresh_name()
{
    static std::atomic<std::uint64_t> counter{0}; // the workers of a batch draw names at once
    LARGE_INTEGER ticks{};
    QueryPerformanceCounter(&ticks); // cannot fail on Windows XP and later
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return new_file_name<wchar_t>(std::uint64_t{GetCurrentProcessId()} << 40 ^ static_cast<std::uint64_t>(ticks.QuadPart) ^
                                  (std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime) << 7 ^
                                  ++counter * 0x9E3779B97F4A7C15u);
}

// The directory part of `path`, ending in its separator, or the drive of "C:name".
std::wstring directory_part(const std::wstring& path)
{
    const std::size_t separator = path.find_last_of(L"\\/");
    if (separator != std::wstring::npos) {
        return path.substr(0, separator + 1);
    }
    if (path.size() >= 2 && path[1] == L':') {
        return path.substr(0, 2);
    }
    return {};
}

// The path that the handle's file is reached by, through every link on the way.
bool final_path(HANDLE file, std::wstring& path)
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            return false;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            path = buffer;
            return true;
        }
        buffer.resize(length);
    }
}

bool is_directory(HANDLE file, bool& directory)
{
    FILE_STANDARD_INFO information{};
    if (!GetFileInformationByHandleEx(file, FileStandardInfo, &information, sizeof information)) {
        return false;
    }
    directory = information.Directory != FALSE;
    return true;
}

bool mark_for_deletion(HANDLE file, bool marked)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Whether a regular file, opened for reading at its start, may be replaced: it is neither the
// input nor the standard output's file, and it is empty or begins like a WAVE file.
OutputCheck examine_regular_file(HANDLE file, const FileIdentity& identity, SystemError& error)
{
    if (same_file(identity, checked_input)) {
        return OutputCheck::is_input;
    }
    const HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (standard_output != nullptr && standard_output != INVALID_HANDLE_VALUE &&
        GetFileType(standard_output) == FILE_TYPE_DISK) {
        FileIdentity standard_identity;
        if (!identify(standard_output, standard_identity)) {
            error = GetLastError();
            return OutputCheck::uncheckable;
        }
        if (same_file(identity, standard_identity)) {
            return OutputCheck::is_standard_output;
        }
    }
    std::uint8_t head[wav_signature_size];
    std::size_t got = 0;
    while (got < sizeof head) {
        DWORD read = 0;
        if (!ReadFile(file, head + got, static_cast<DWORD>(sizeof head - got), &read, nullptr)) {
            error = GetLastError();
            return OutputCheck::uncheckable;
        }
        if (read == 0) {
            break;
        }
        got += read;
    }
    return may_replace_file_beginning(head, got) ? OutputCheck::usable : OutputCheck::not_a_wave;
}

void close_existing(OutputTarget& target)
{
    if (target.existing != -1) {
        CloseHandle(as_handle(target.existing)); // opened only for reading: nothing rides on the close
        target.existing = -1;
    }
}

void forget_unfinished()
{
    worker_outputs[worker_slot].state.unfinished_name = nullptr;
    worker_outputs[worker_slot].state.unfinished_in_place = INVALID_HANDLE_VALUE;
}

// Writes all of `bytes` where the output's file position is.
bool write_all(OutputFile& output, const std::uint8_t* bytes, std::size_t count)
{
    while (count > 0) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count, DWORD{1} << 30));
        DWORD written = 0;
        if (!WriteFile(as_handle(output.handle), bytes, wanted, &written, nullptr)) {
            output.error = GetLastError();
            return false;
        }
        if (written == 0) {
            output.error = ERROR_WRITE_FAULT; // a write that takes nothing and says nothing
            return false;
        }
        bytes += written;
        count -= written;
        output.written += written;
    }
    return true;
}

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
        return OutputStep::failed;
    }
    if (!CloseHandle(file)) {
        output.error = GetLastError();
        empty_by_name(output.target.name);
        return OutputStep::failed;
    }
    return OutputStep::done;
}

enum class Occupant {
    checked,    // the file that was checked when the run began
    acceptable, // another file, which the same checks would have let the run replace
    absent,
    other,      // anything else: a directory, a recording, the input
    unknown,    // it could not be examined; `error` says why
};

// What is at the target now, as decide_at_target rules. A run that wrote the same output
// meanwhile leaves a WAVE file there, which this run replaces in turn: the last one to finish
// wins. ReplaceFileW gives the new file what the file there had (its ACL among them), so its
// protection is its owner's choice whoever wrote it.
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

// Renames the complete, closed new file to the target, or replaces what is there now, as long
// as that is the checked file or one that the run could have replaced from the start.
OutputStep put_in_place(OutputFile& output)
{
    const wchar_t* const target = output.target.name.c_str();
    const wchar_t* const replacement = output.new_name.c_str();
    // Nothing of this run may hold the earlier file while it is replaced.
    close_existing(output.target);
    // Runs that write one output at the same time may overtake one another a few times; each
    // time, what is at the target is examined again.
    for (int attempt = 0; attempt < looks_at_a_renamed_name; ++attempt) {
        SystemError error = 0;
        Occupant occupant = Occupant::absent;
        if (output.target.kind == OutputKind::regular_file || attempt > 0) {
            occupant = find_occupant(output.target, error);
        }
        if (occupant == Occupant::absent) {
            // Without MOVEFILE_REPLACE_EXISTING: whatever appeared there meanwhile is examined first.
            if (MoveFileExW(replacement, target, 0)) {
                return OutputStep::done;
            }
            error = GetLastError();
            if ((error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) && output.target.keep_existing) {
                DeleteFileW(replacement); // --no-clobber: what appeared there meanwhile stays
                return OutputStep::kept;
            }
            if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
                output.error = error; // the reason, should the runs overtake one another every time
                continue;
            }
            occupant = Occupant::unknown;
        }
        if (occupant == Occupant::other) {
            DeleteFileW(replacement);
            return OutputStep::changed;
        }
        if (occupant == Occupant::unknown) {
            output.error = error;
            break;
        }
        const Replacement replaced = replace_earlier_file(output);
        if (replaced == Replacement::done) {
            give_kept_times_by_name(output); // the replacement took the earlier file's creation time
            return OutputStep::done;
        }
        if (replaced == Replacement::failed) {
            break;
        }
    }
    // A replacement that failed half way may have given the new file the earlier one's
    // attributes, read-only among them, which would keep it from being removed.
    SetFileAttributesW(replacement, FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(replacement);
    return OutputStep::failed;
}

OutputStep commit_new_file(OutputFile& output)
{
    const HANDLE file = as_handle(output.handle);
    output.handle = -1;
    give_kept_times(file, output); // before it has its name: it is never seen with another time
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
    return put_in_place(output);
}

// Whether `name` still opens the file `identity` names. When it does not, `error` says why:
// another file there counts as the first one being gone.
bool still_leads_to(const std::wstring& name, const FileIdentity& identity, SystemError& error)
{
    const HANDLE file = CreateFileW(name.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    FileIdentity now;
    bool same = false;
    if (!identify(file, now)) {
        error = GetLastError();
    } else if (same_file(now, identity)) {
        same = true;
    } else {
        error = ERROR_FILE_NOT_FOUND;
    }
    CloseHandle(file); // opened for no access
    return same;
}

// One look at what OUTPUT names. `vanished` is set when the file went between the two opens
// below: another run writing the same output moved it aside while putting its own in place.
OutputCheck check_output_once(const Path& path, OutputTarget& target, bool& vanished)
{
    vanished = false;
    target = OutputTarget{};
    target.name = path.native;
    const wchar_t* const name = path.native.c_str();
    // No access rights: telling what is there must not depend on being allowed to read or
    // write it. Backup semantics open directories too.
    HANDLE file = CreateFileW(name, 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // CON leads to the console only when opened for reading or for writing.
        file = CreateFileW(name, GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (is_absent(error)) {
                target.kind = OutputKind::absent;
                return OutputCheck::usable;
            }
            target.error = error;
            return OutputCheck::uncheckable;
        }
    }
    OutputCheck check = OutputCheck::usable;
    FileIdentity identity;
    bool directory = false;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        target.kind = OutputKind::other; // NUL, the console: written directly, as before
    } else if (!identify(file, identity) || !is_directory(file, directory)) {
        target.error = GetLastError();
        check = OutputCheck::uncheckable;
    } else if (same_file(identity, checked_input)) {
        check = OutputCheck::is_input;
    } else if (directory) {
        target.kind = OutputKind::other; // opening it for writing fails, as it always did
    } else {
        target.kind = OutputKind::regular_file;
    }
    if (check == OutputCheck::usable && target.kind == OutputKind::regular_file) {
        const DWORD link_attributes = GetFileAttributesW(name);
        const DWORD attributes_error = link_attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
        if (is_absent(attributes_error)) {
            // Gone since it was opened. The handle's own path would now be another run's
            // backup name, which must never become the target.
            target.error = attributes_error;
            vanished = true;
            check = OutputCheck::uncheckable;
        } else if ((link_attributes == INVALID_FILE_ATTRIBUTES ||
                    (link_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) &&
                   !final_path(file, target.name)) {
            // A symbolic link: the file it leads to is replaced and the link stays, as on POSIX.
            target.error = GetLastError();
            check = OutputCheck::uncheckable;
        }
    }
    CloseHandle(file); // opened for no access, or for writing with nothing written
    if (check != OutputCheck::usable || target.kind != OutputKind::regular_file) {
        return check;
    }

    // Its first bytes tell a WAVE file from a recording, which is never replaced. The handle
    // stays open until the run ends, and what it reads is the file whose identity is kept.
    const HANDLE existing = CreateFileW(target.name.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        target.error = GetLastError();
        vanished = is_absent(target.error);
        return OutputCheck::uncheckable;
    }
    if (!identify(existing, identity)) {
        target.error = GetLastError();
        check = OutputCheck::uncheckable;
    } else if (target.name != path.native && !still_leads_to(path.native, identity, target.error)) {
        // Through a link, the path taken is only right while the link still leads to that file.
        vanished = is_absent(target.error);
        check = OutputCheck::uncheckable;
    } else {
        check = examine_regular_file(existing, identity, target.error);
    }
    if (check != OutputCheck::usable) {
        CloseHandle(existing); // opened only for reading
        return check;
    }
    target.existing = as_integer(existing);
    LARGE_INTEGER size{};
    target.holds_data = GetFileSizeEx(existing, &size) && size.QuadPart > 0;
    target.length = static_cast<std::uint64_t>(size.QuadPart);
    target.modified = modified_time_of(existing);
    target.device = identity.volume;
    target.index = identity.index;
    return check;
}

// Whether the standard output is a disk file, and which one.
bool standard_output_file(FileIdentity& identity)
{
    const HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    return standard_output != nullptr && standard_output != INVALID_HANDLE_VALUE &&
           GetFileType(standard_output) == FILE_TYPE_DISK && identify(standard_output, identity);
}

} // namespace

OutputCheck check_output(const Path& path, const InputFile& input, OutputTarget& target, const OutputFolder*,
                         bool named_after_input)
{
    checked_input = {input.device, input.index};
    target = OutputTarget{};
    // A disk or a volume opened by its device path is written from its first sector.
    if (names_windows_disk(path.native)) {
        return OutputCheck::block_device;
    }
    // A port or another device is judged by its name, never opened: opening is already an act.
    if (names_windows_device(path.native)) {
        return OutputCheck::other_device;
    }
    // The report would be appended to the input (sm2wav s.raw s.wav >> s.raw).
    if (FileIdentity standard_identity; standard_output_file(standard_identity) &&
                                        same_file(standard_identity, checked_input)) {
        return OutputCheck::report_into_input;
    }
    // ReplaceFileW leaves the name empty for a moment, between moving the earlier file aside
    // and renaming the new one. A file that went in that moment is looked at again: by then
    // the name holds the other run's output, or nothing.
    bool vanished = false;
    OutputCheck check = OutputCheck::uncheckable;
    for (int attempt = 0; attempt < looks_at_a_renamed_name; ++attempt) {
        check = check_output_once(path, target, vanished);
        if (!vanished) {
            break;
        }
    }
    if (check == OutputCheck::usable && target.kind == OutputKind::other && named_after_input) {
        return OutputCheck::not_a_file; // NUL, the console, a pipe: never what a name made from the input meant
    }
    return check;
}

bool standard_output_is_among(std::size_t count, const std::function<Path(std::size_t)>& input_at,
                              std::size_t& which)
{
    FileIdentity standard_identity;
    if (!standard_output_file(standard_identity)) {
        return false; // a pipe, the console, NUL: nothing that an input could be
    }
    for (which = 0; which < count; ++which) {
        const HANDLE file = CreateFileW(input_at(which).native.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                        nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            continue;
        }
        FileIdentity identity;
        const bool same = identify(file, identity) && same_file(identity, standard_identity);
        CloseHandle(file); // opened for no access
        if (same) {
            return true;
        }
    }
    return false;
}

OutputStep create_output(OutputTarget& target, std::uint64_t length, OutputFile& output)
{
    // No space is reserved beforehand: Wine refuses FileAllocationInfo, and a 256 MiB run there
    // was no faster for trying it.
    static_cast<void>(length);
    output.target = target;
    target.existing = -1; // the output holds it now
    OutputTarget& taken = output.target;
    const wchar_t* const name = taken.name.c_str();
    constexpr DWORD direct_share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (taken.kind == OutputKind::other) {
        const HANDLE file =
            CreateFileW(name, GENERIC_WRITE, direct_share, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            output.error = GetLastError();
            return OutputStep::failed;
        }
        output.handle = as_integer(file);
        return OutputStep::done;
    }

    // A file that the user may not write is not replaced either. Opening it for writing tells,
    // changes nothing, and gives the handle that writes it in place should that be needed.
    HANDLE writable = INVALID_HANDLE_VALUE;
    if (taken.kind == OutputKind::regular_file) {
        writable = CreateFileW(name, GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = writable == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        // Gone since it was checked: another run writing the same output is putting its own
        // in place, which is examined when this one is complete.
        if (writable == INVALID_HANDLE_VALUE && !is_absent(error)) {
            output.error = error;
            close_existing(taken);
            return OutputStep::failed;
        }
    }

    const std::wstring directory = directory_part(taken.name);
    AcquireSRWLockExclusive(&worker_outputs[worker_slot].lock);
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < fresh_names_tried; ++attempt) {
        output.new_name = directory + fresh_name();
        // DELETE access, to mark it for deletion; others may delete it, for the handler's
        // fallback removal by name.
        // Read as well: a stream that outgrows its RIFF header moves its samples up.
        file = CreateFileW(output.new_name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            break;
        }
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    OutputStep step = OutputStep::done;
    if (file != INVALID_HANDLE_VALUE) {
        delete_on_close = mark_for_deletion(file, true);
        if (!delete_on_close) {
            worker_outputs[worker_slot].state.unfinished_name = output.new_name.c_str();
        }
        output.handle = as_integer(file);
        if (writable != INVALID_HANDLE_VALUE) {
            CloseHandle(writable); // nothing was written through it
        }
    } else if (writable != INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED) {
        // No new file can be made beside it (a folder that is not writable): the target itself
        // is written, and emptied if the run fails.
        output.new_name.clear();
        FileIdentity identity;
        if (!identify(writable, identity)) {
            output.error = GetLastError();
            step = OutputStep::failed;
        } else if (!same_file(identity, {taken.device, taken.index})) {
            step = OutputStep::changed;
        } else if (!SetEndOfFile(writable)) {
            output.error = GetLastError();
            step = OutputStep::failed;
        }
        if (step == OutputStep::done) {
            output.in_place = true;
            output.handle = as_integer(writable);
            worker_outputs[worker_slot].state.unfinished_in_place = writable;
        } else {
            CloseHandle(writable); // nothing was written through it
            close_existing(taken);
        }
    } else {
        output.new_name.clear();
        output.error = error;
        step = OutputStep::failed;
        if (writable != INVALID_HANDLE_VALUE) {
            CloseHandle(writable); // nothing was written through it
        }
        close_existing(taken);
    }
    ReleaseSRWLockExclusive(&worker_outputs[worker_slot].lock);
    return step;
}

bool write_output(OutputFile& output, const std::uint8_t* bytes, std::size_t count)
{
    // Under the lock, so that once an interruption has emptied or removed the output, nothing
    // more is written to it.
    AcquireSRWLockExclusive(&worker_outputs[worker_slot].lock);
    bool written_all = true;
    const std::size_t held = output.in_place ? held_back_count(output.written, count) : 0;
    if (held > 0) {
        constexpr std::uint8_t zeros[sizeof output.held_back]{};
        std::memcpy(output.held_back.data() + output.written, bytes, held);
        written_all = write_all(output, zeros, held);
        bytes += held;
        count -= held;
    }
    written_all = written_all && write_all(output, bytes, count);
    ReleaseSRWLockExclusive(&worker_outputs[worker_slot].lock);
    return written_all;
}

void release_output_target(OutputTarget& target)
{
    close_existing(target);
}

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
    if (!output.new_name.empty() && !delete_on_close) {
        DeleteFileW(output.new_name.c_str());
    }
    close_existing(output.target);
    forget_unfinished();
    ReleaseSRWLockExclusive(&worker_outputs[worker_slot].lock);
}
