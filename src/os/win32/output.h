// The Windows side of a run's output: the output path examined (output_check.cpp), the new file
// made beside the target and marked for deletion until it is complete (output_write.cpp), then
// put in its place (output_commit.cpp). Every failing call's GetLastError() is kept where it
// fails, before any cleanup can overwrite it. This is what the three share.
#pragma once

#include "os/win32/internal.h"

#include <string>

namespace win32 {

// The input that the output was checked against: a file found at the target when the output is
// put in place must not be it either.
extern thread_local FileIdentity checked_input;

// Whether the new file is marked for deletion, which the file system honours however the
// process ends (Ctrl-C, taskkill /F, a crash); otherwise the console handler removes it by name.
extern thread_local bool delete_on_close;

// Whether opening failed because nothing is there. A name that the file system refuses
// (wildcards, "<", "|") counts too: no file can be reached by it, so it leads neither to the
// input nor anywhere else, and creating the output under it fails with the reason.
inline bool is_absent(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

// A name no other run picks: the process id, the clocks and a counter. Creation with
// CREATE_NEW settles any collision anyway.
std::wstring fresh_name();

// The directory part of `path`, ending in its separator, or the drive of "C:name".
std::wstring directory_part(const std::wstring& path);

bool is_directory(HANDLE file, bool& directory);

bool mark_for_deletion(HANDLE file, bool marked);

// Whether a regular file, opened for reading at its start, may be replaced: it is neither the
// input nor the standard output's file, and it is empty or begins like a WAVE file.
OutputCheck examine_regular_file(HANDLE file, const FileIdentity& identity, SystemError& error);

inline void close_existing(OutputTarget& target)
{
    if (target.existing != -1) {
        CloseHandle(as_handle(target.existing)); // opened only for reading: nothing rides on the close
        target.existing = -1;
    }
}

inline void forget_unfinished()
{
    worker_outputs[worker_slot].state.unfinished_name = nullptr;
    worker_outputs[worker_slot].state.unfinished_in_place = INVALID_HANDLE_VALUE;
}

} // namespace win32
