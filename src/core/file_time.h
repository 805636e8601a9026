// A file's times as a run carries them from an input to its output, and the rules about them
// that need no system: how --json writes one, and whether an output's time is its input's as
// the output's file system keeps it. Pure.
#pragma once

#include <cstdint>
#include <string>

// A moment as the file systems give it: whole seconds since 1970-01-01 00:00 UTC (negative
// before), and the nanoseconds past them.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    bool operator==(const FileTime&) const = default;
};

// The times of an input that its output takes: modified and accessed everywhere, created on
// Windows (where `created` is meaningful only there).
struct FileTimes {
    FileTime modified;
    FileTime accessed;
    FileTime created;
};

// Returns `time` in ISO 8601 UTC, "2026-12-01T09:15:00.123456789Z", with `fraction_digits`
// digits of the second (0 to 9): the fraction that the platform gives (9 on POSIX, 7 on
// Windows, which counts in 100 ns), so that a script sees every digit the system keeps.
std::string iso8601_utc(const FileTime& time, int fraction_digits);

// Whether an output whose modification time is `output` carries `input`, as the output's file
// system can keep it: the same time; or, on a file system that keeps only even seconds (FAT)
// and so gives no fraction, the even second at or below it.
bool carries_time(const FileTime& output, const FileTime& input);
