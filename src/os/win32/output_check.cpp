// The output path examined before anything is made: what it leads to, through links, and
// whether that may be replaced. Creates and changes nothing.
#include "os/os.h"
#include "os/batch_outputs.h"
#include "core/output_name.h"
#include "core/devices.h"
#include "core/trust.h"
#include "core/wav_header.h"
#include "os/win32/output.h"

namespace win32 {

thread_local FileIdentity checked_input;

bool is_directory(HANDLE file, bool& directory)
{
    FILE_STANDARD_INFO information{};
    if (!GetFileInformationByHandleEx(file, FileStandardInfo, &information, sizeof information)) {
        return false;
    }
    directory = information.Directory != FALSE;
    return true;
}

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

} // namespace win32

using namespace win32;

namespace {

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

// Opens what `name` leads to, with no access rights: telling what is there must not depend on
// being allowed to read or write it. Backup semantics open directories too. On failure,
// `error` is why the first open failed.
HANDLE open_to_look(const wchar_t* name, DWORD& error)
{
    HANDLE file = CreateFileW(name, 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        // CON leads to the console only when opened for reading or for writing.
        file = CreateFileW(name, GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    return file;
}

// What the opened `file` is: the input, a regular file, or anything else, which is written
// directly. Sets the target's kind, and `identity` for a disk file.
OutputCheck judge_opened(HANDLE file, OutputTarget& target, FileIdentity& identity)
{
    bool directory = false;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        target.kind = OutputKind::other; // NUL, the console: written directly, as before
        return OutputCheck::usable;
    }
    if (!identify(file, identity) || !is_directory(file, directory)) {
        target.error = GetLastError();
        return OutputCheck::uncheckable;
    }
    if (same_file(identity, checked_input)) {
        return OutputCheck::is_input;
    }
    // A directory: opening it for writing fails, as it always did.
    target.kind = directory ? OutputKind::other : OutputKind::regular_file;
    return OutputCheck::usable;
}

// Makes the target's name the file's own where `name` is a symbolic link: the file it leads to
// is replaced and the link stays, as on POSIX.
OutputCheck follow_link(HANDLE file, const wchar_t* name, OutputTarget& target, bool& vanished)
{
    const DWORD link_attributes = GetFileAttributesW(name);
    const DWORD attributes_error = link_attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
    if (is_absent(attributes_error)) {
        // Gone since it was opened. The handle's own path would now be another run's
        // backup name, which must never become the target.
        target.error = attributes_error;
        vanished = true;
        return OutputCheck::uncheckable;
    }
    if ((link_attributes == INVALID_FILE_ATTRIBUTES || (link_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) &&
        !final_path(file, target.name)) {
        target.error = GetLastError();
        return OutputCheck::uncheckable;
    }
    return OutputCheck::usable;
}

// Its first bytes tell a WAVE file from a recording, which is never replaced. The handle
// stays open until the run ends, and what it reads is the file whose identity is kept.
OutputCheck hold_earlier_file(const Path& path, OutputTarget& target, bool& vanished)
{
    const HANDLE existing = CreateFileW(target.name.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        target.error = GetLastError();
        vanished = is_absent(target.error);
        return OutputCheck::uncheckable;
    }
    FileIdentity identity;
    OutputCheck check = OutputCheck::usable;
    if (!identify(existing, identity)) {
        target.error = GetLastError();
        check = OutputCheck::uncheckable;
    } else if (target.name != path.native && !still_leads_to(path.native, identity, target.error)) {
        // Through a link, the path taken is only right while the link still leads to that file.
        vanished = is_absent(target.error);
        check = OutputCheck::uncheckable;
    } else {
        // A file that another worker of the batch writes in place gets its tag last: its
        // beginning is looked at once that worker is done.
        wait_while_batch_writes_in_place(identity.volume, identity.index);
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

// One look at what OUTPUT names. `vanished` is set when the file went between the two opens
// below: another run writing the same output moved it aside while putting its own in place.
OutputCheck check_output_once(const Path& path, OutputTarget& target, bool& vanished)
{
    vanished = false;
    target = OutputTarget{};
    target.name = path.native;
    const wchar_t* const name = path.native.c_str();
    DWORD error = ERROR_SUCCESS;
    const HANDLE file = open_to_look(name, error);
    if (file == INVALID_HANDLE_VALUE) {
        if (is_absent(error)) {
            target.kind = OutputKind::absent;
            return OutputCheck::usable;
        }
        target.error = error;
        return OutputCheck::uncheckable;
    }
    FileIdentity identity;
    OutputCheck check = judge_opened(file, target, identity);
    if (check == OutputCheck::usable && target.kind == OutputKind::regular_file) {
        check = follow_link(file, name, target, vanished);
    }
    CloseHandle(file); // opened for no access, or for writing with nothing written
    if (check != OutputCheck::usable || target.kind != OutputKind::regular_file) {
        return check;
    }
    return hold_earlier_file(path, target, vanished);
}

// Whether the path of the folder held at `folder` leads to that folder.
bool leads_to_held_folder(const OutputFolder& folder)
{
    FileIdentity held;
    FileIdentity there;
    return held_folder_identity(folder, held) && identity_at(folder.path.native, there) && same_file(held, there);
}

// Whether the standard output is a disk file, and which one.
bool standard_output_file(FileIdentity& identity)
{
    const HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    return standard_output != nullptr && standard_output != INVALID_HANDLE_VALUE &&
           GetFileType(standard_output) == FILE_TYPE_DISK && identify(standard_output, identity);
}

} // namespace

OutputCheck check_output(const Path& given, const InputFile& input, OutputTarget& target, const OutputFolder* folder,
                         bool named_after_input)
{
    checked_input = {input.device, input.index};
    target = OutputTarget{};
    // The output is reached by its path, which must still lead to the folder held: one put in
    // its place since (by a program that need not ask Windows, on a share or from another
    // system) is never written through.
    if (folder != nullptr && folder->handle != -1 && !leads_to_held_folder(*folder)) {
        target.error = ERROR_CANT_ACCESS_FILE;
        return OutputCheck::uncheckable;
    }
    // A name made from an input's, "aux.wav" from a card's "aux.raw", is meant as a file beside
    // it: written through the \\?\ form of its full path, which no device name is taken from.
    // A device named as OUTPUT is judged below as such.
    Path verbatim;
    if (named_after_input && is_windows_reserved_name(given.native) && !is_windows_namespace_path(given.native)) {
        verbatim.native = verbatim_form_of(given.native);
        verbatim.shown = given.shown;
        if (verbatim.native.empty()) {
            target.error = GetLastError();
            return OutputCheck::uncheckable;
        }
    }
    const Path& path = verbatim.native.empty() ? given : verbatim;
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

void release_output_target(OutputTarget& target)
{
    close_existing(target);
}
