// The operating system's side of a run: the argument vector, the standard streams, signals and
// every file operation. One interface for every platform; os_posix.cpp and os_win32.cpp
// implement it, and the build picks one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
using NativeChar = wchar_t; // UTF-16, as the wide Windows calls take names
#else
using NativeChar = char; // bytes, as POSIX calls take them
#endif
using NativeString = std::basic_string<NativeChar>;

// A path from the command line, kept as the file system takes it and as messages show it.
struct Path {
    NativeString native;
    std::string shown; // on Windows, the name in the ANSI code page, as the narrow command line gave it
};

// Makes the process safe to run before any file is opened: descriptors 0, 1 and 2 are open
// (on the null device where they were closed, so no file can take one of them), the standard
// output is binary, a vanished reader or a file-size limit is a failed write rather than a
// killing signal, and an interruption removes the unfinished output before the process ends.
// False if the standard descriptors could not be made safe.
bool prepare_process();

// Whether `argument`, given alone, asks for the usage text on this platform.
bool is_help_option(const Path& argument);

// Returns the path beside `input` that a run without an output path writes to.
Path default_output_path(const Path& input);

// An input opened for reading, with what was learnt about it when it was opened.
struct InputFile {
    std::intptr_t handle = -1;
    std::uint64_t length = 0; // measured once, when it was opened
    std::uint64_t device = 0; // with `index`, tells this file from every other one
    std::uint64_t index = 0;
};

enum class InputOpening {
    opened,
    unreadable,   // missing, not permitted, or not examinable
    directory,
    not_seekable, // neither a regular file nor a block device: a FIFO, a character device, a socket
};

// Opens `path` for reading and measures it, without waiting for a writer on a FIFO and
// without reading any data. On anything but `opened`, nothing is left open.
InputOpening open_input(const Path& path, InputFile& input);

// Reads exactly `count` bytes into `into`; false if the input ends first or a read fails.
bool read_input(InputFile& input, std::uint8_t* into, std::size_t count);

// Closes the input; reading is over by then, so nothing depends on how the close went.
void close_input(InputFile& input);

enum class OutputKind {
    absent,       // nothing there yet (or a dangling symbolic link's destination): a new file is made and named
    regular_file, // replaced by a new file once that is complete
    other,        // a device, a FIFO, a terminal: written directly, as before
};

// What a run will write to, learnt from the output path before anything is created.
struct OutputTarget {
    NativeString path; // the file that is written or replaced, a symbolic link followed
    OutputKind kind = OutputKind::absent;
    std::uint32_t mode = 0;  // permission bits of an existing regular file (POSIX)
    std::uint32_t owner = 0; // its owner and group (POSIX)
    std::uint32_t group = 0;
};

enum class OutputCheck {
    usable,
    is_input,           // the path leads to the input file itself
    is_standard_output, // the path leads to the pipe or file that standard output writes to
    uncheckable,        // it could not be examined, so it might be either of those
};

// Examines the output path against the opened input and the standard output. Creates nothing.
OutputCheck check_output(const Path& path, const InputFile& input, OutputTarget& target);

// The output being written: a new file beside the target, renamed over it when complete; or,
// where no new file can be made (a device, a FIFO, a directory that is not writable), the
// target itself.
struct OutputFile {
    std::intptr_t handle = -1;
    NativeString path;          // the target
    NativeString new_path;      // the new file; empty when the target is written directly
    bool empty_on_failure = false; // a regular target written directly is emptied if the run fails
};

// Creates the file that receives `length` bytes for `target`, reserving the space where the
// file system can; false if the output cannot be written (nothing is then left behind).
bool create_output(const OutputTarget& target, std::uint64_t length, OutputFile& output);

// Writes all `count` bytes at `bytes`; false if any of them could not be written.
bool write_output(OutputFile& output, const std::uint8_t* bytes, std::size_t count);

// Closes the output and puts it in place of the target; false if either fails, and the
// output is then discarded.
bool commit_output(OutputFile& output);

// Closes the output and removes what was written, so that the target is as it was before the
// run: the earlier file, or nothing. A target written directly is emptied if it is a file.
void discard_output(OutputFile& output);
