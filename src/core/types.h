// The values that the rules of the core and the platform contract (os/os.h) share: the native
// character of names, a path, the system's reason for a failure, how a run ends, and the
// outcomes of the platform's steps that the message table names. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#ifdef _WIN32
using NativeChar = wchar_t; // UTF-16, as the wide Windows calls take names
inline constexpr bool platform_slash_question_is_help = true; // "/?" asks for help, as Windows programs take it
inline constexpr bool platform_takes_windows_names = true; // a list of inputs is UTF-8 of names that Windows can hold
inline constexpr int platform_time_digits = 7; // a file's time counts in 100 ns
#else
using NativeChar = char; // bytes, as POSIX calls take them
inline constexpr bool platform_slash_question_is_help = false; // "/?" is a path
inline constexpr bool platform_takes_windows_names = false; // a list of inputs holds names' bytes as they are
inline constexpr int platform_time_digits = 9; // a file's time counts in nanoseconds
#endif
using NativeString = std::basic_string<NativeChar>;

// A path from the command line, kept as the file system takes it and as messages show it.
struct Path {
    NativeString native;
    std::string shown; // on Windows, the name in the ANSI code page, as the narrow command line gave it
};

// Why a call failed, as the system numbers it: errno on POSIX, GetLastError() on Windows.
// 0 where no cause is known.
using SystemError = std::uint32_t;

// The most worker threads a run starts; each has its own unfinished output for an interruption
// to remove.
inline constexpr std::size_t max_batch_workers = 64;

// What a run tells its caller through the exit status.
enum ExitStatus : int {
    exit_converted = 0,
    exit_input_failed = 1,   // the input or the output path was refused, or the input ended early
    exit_output_failed = -1, // the output could not be created, written, closed or put in place
};

// How opening the input ended.
enum class InputOpening {
    opened,
    unreadable,   // missing, not permitted, or not examinable
    directory,
    not_seekable, // what cannot be read as a file at all: a socket, and on Windows anything but a disk file
    terminal,     // samples are not typed in
    foreign_link, // reached through another user's symbolic link in a sticky folder, which is not followed
    shared_link,  // the same in a folder that others may write, not sticky
    untrusted_folder_link, // reached through a link below another user's folder that stands where others may write
    hard_link,    // a second name, where others may write, of a file that not everyone may read
    replaced_link, // a link on its path was swapped for another while it was being followed
};

// How the check of the output path ended.
enum class OutputCheck {
    usable,
    is_input,           // the path leads to the input file itself
    is_standard_output, // the path leads to the pipe or file that standard output writes to
    not_a_wave,         // an existing file that is neither empty nor a WAVE file: likely a recording
    foreign_link,       // another user's symbolic link in a sticky folder, which is not followed
    untrusted_link,     // the path leads through a link that another user put in a folder others may write
    untrusted_folder_link, // the path leads through a link below another user's folder that stands where others may write
    shared_folder_link, // the path leads through a link in a folder that others may write and that is not sticky
    dangling_link,      // a symbolic link to nothing: no file is created through it
    misleading_link,    // a link that leads elsewhere than its text says (a descriptor under /proc)
    replaced_link,      // a link on the path was swapped for another while it was being followed
    block_device,       // a disk or a partition, which a slip of a letter would destroy
    planted_file,       // another user's file or FIFO in a sticky folder, like /tmp, made there in advance
    foreign_output,     // another user's file (or FIFO), who does not own the input: they would read its samples
    foreign_fifo,       // another user's FIFO in a folder that others may write
    other_device,       // a device other than the null, zero and full devices and terminals
    not_a_file,         // a FIFO or a device where the output is named after its input
    report_into_input,  // the standard output is the input file, which the size report would be appended to
    uncheckable,        // it could not be examined, so it might be any of those; `error` says why
};

// How creating or committing the output ended.
enum class OutputStep {
    done,
    failed,  // `error` says why; nothing is left behind and the target is as it was
    changed, // the target is no longer the file that was checked; it was left as it is
    kept,    // with `keep_existing`, a file appeared at the target's name meanwhile; it was left as it is
};

// How taking the standard output as the output ended.
enum class StandardOutputOpening {
    opened,
    terminal, // audio is not shown
    is_input, // the standard output is the input file itself
    failed,   // it could not be examined; `error` says why
};

// How walking to the output folder of --each ended.
enum class OutputFolderOpening {
    opened,
    unusable,              // no folder that new files can be made in; `error` says why
    untrusted_link,        // its path leads through another user's link in a folder others may write
    untrusted_folder_link, // through a link below another user's folder that stands where others may write
    shared_folder_link,    // through a link in a folder that others may write and that is not sticky
    misleading_link,       // through a link that leads elsewhere than its text says
    replaced_link,         // through a link that was swapped for another while it was being followed
};

// The counts of a run: its last --json line, and its summary on a terminal.
struct RunCounts {
    std::uint64_t converted = 0;
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;
    std::uint64_t collided = 0;
    std::uint64_t input_bytes = 0; // of the inputs converted
    std::uint64_t interrupted = 0; // not converted, the run stopped before or while they were
    std::optional<std::uint64_t> removed{}; // with --rm: the inputs removed
};

// Room enough for either summary of any counts (json_summary_text, run_summary_text), with
// its final NUL: a run that ends for want of memory writes its summary into a buffer made ahead.
inline constexpr std::size_t summary_text_size = 320;
