// The Windows side of --files-from: the list of inputs read whole, from a file or the standard input.
#include "os/os.h"
#include "os/win32/internal.h"

bool read_input_list(const Path& path, std::string& bytes, SystemError& error)
{
    const bool from_standard_input = path.native == L"-";
    // Shared for writing and deleting too: a list that another program still holds is read as it stands.
    const HANDLE list = from_standard_input
                            ? GetStdHandle(STD_INPUT_HANDLE)
                            : CreateFileW(path.native.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (list == INVALID_HANDLE_VALUE || list == nullptr) {
        error = list == nullptr ? ERROR_INVALID_HANDLE : GetLastError();
        return false;
    }
    char block[65536];
    bool complete = false;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(list, block, sizeof block, &got, nullptr)) {
            error = GetLastError();
            complete = error == ERROR_BROKEN_PIPE; // the writer of a pipe closed its end: the list's end
            break;
        }
        if (got == 0) {
            complete = true;
            break;
        }
        bytes.append(block, got);
    }
    if (!from_standard_input) {
        CloseHandle(list);
    }
    if (complete) {
        error = 0;
    }
    return complete;
}
