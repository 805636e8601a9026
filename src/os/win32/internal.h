// What process.cpp and the output files (output.h) share: the state that
// the console control handler reads, and how a file is told from every other one.
#pragma once

#include "os/os.h"
#include "os/common.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace win32 {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The console control handler runs on a thread of its own; this lock keeps it from meeting an
// output that is half written, half closed or half put in place. Every field is read and
// written only under it.
struct Interruptible {
    // A new file whose delete disposition could not be set: removed by name.
    const wchar_t* unfinished_name = nullptr;
    // A target written in place: emptied through this handle.
    HANDLE unfinished_in_place = INVALID_HANDLE_VALUE;
    // The output is complete and in place: an interruption no longer changes the outcome.
    bool committed = false;
};
// One for each thread that converts, each with its own lock: slot 0 is the main thread's (a
// one-file run), the workers of a batch take the others. The handler walks them all.
struct WorkerOutput {
    SRWLOCK lock = SRWLOCK_INIT;
    Interruptible state;
};
extern WorkerOutput worker_outputs[max_batch_workers + 1];

// How a Ctrl-C or Ctrl-Break during a batch (os/common.h) wakes the main thread.
extern HANDLE progress_event;

// Removes every unfinished output, as an interruption that ends the run does.
void remove_unfinished_outputs();

inline HANDLE as_handle(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

inline std::intptr_t as_integer(HANDLE handle)
{
    return reinterpret_cast<std::intptr_t>(handle);
}

// Tells one file from every other one. A volume of 0 is one that could not be learnt.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
};

bool identify(HANDLE file, FileIdentity& identity);

// Whether `path` opens something (a file or a folder, opened for no access), and which.
bool identity_at(const std::wstring& path, FileIdentity& identity);

// Where a volume is not known, the index alone decides, which errs towards refusing the run.
bool same_file(const FileIdentity& one, const FileIdentity& other);

// `name` in the form that Windows' file systems compare names in, where case is ignored: each
// UTF-16 unit through the system's upcase table (names.cpp says why that table).
std::wstring upcase_as_file_system(const std::wstring& name);

// Whether two characters of names are one where case is ignored, by that same table.
bool same_letter_ignoring_case(wchar_t one, wchar_t other);

// The bytes that the narrow command line would have given for `text`: the ANSI code page,
// with the same best-fit replacements for characters it cannot hold.
std::string in_ansi_code_page(const std::wstring& text);

} // namespace win32

namespace win32 {

// Takes the open `file` as the input when it is a disk file, measured and identified, `name`
// being what --rm removes it by; anything else is closed and refused as open_input refuses it.
InputOpening take_opened_file(HANDLE file, std::wstring name, InputFile& input);

// The full path of `name` in the folder at `folder`, in the \\?\ form, which reaches a file on
// the disk whatever its name, "aux.raw" or "nul .raw" too; empty where it cannot be made.
std::wstring verbatim_name_in(const std::wstring& folder, std::wstring_view name);

// The same for a whole `path`, whose last component is the name.
std::wstring verbatim_form_of(const std::wstring& path);

// The identity of the folder that a tree's walk or make_output_folders holds at `folder`, as
// this thread learnt it; false where it cannot be learnt.
bool held_folder_identity(const OutputFolder& folder, FileIdentity& identity);

// What an input opened as a file keeps of its times, for its output and for --rm.
void note_input_times(HANDLE file, InputFile& input);

// The last-write time of the file open at `file`; 0 where it cannot be learnt.
FileTime modified_time_of(HANDLE file);

// Gives the output open at `file` the times it keeps, if it keeps them; a file system or a
// file that takes none keeps its own, and no run fails for that.
void give_kept_times(HANDLE file, const OutputFile& output);

// The same through the output's name, once a replacement has given it the earlier file's
// creation time.
void give_kept_times_by_name(const OutputFile& output);

} // namespace win32
