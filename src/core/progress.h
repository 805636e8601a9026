// The progress line that a long conversion shows on a terminal: the share done, the bytes and
// the rate, redrawn in place a few times a second once the conversion has run for a second,
// and erased at its end. Where nobody watches, it costs one test per block and no clock read.
#pragma once

#include "core/types.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// One conversion's progress. Each conversion has its own, so that several can run at once.
struct Progress {
    void (*show)(std::string_view text) = nullptr; // writes to the terminal; nullptr where none watches
    std::uint64_t total = 0;
    bool total_known = true; // false for a stream, whose length shows only at its end
    std::chrono::steady_clock::time_point started{};
    std::chrono::steady_clock::time_point next_update{};
    std::size_t shown_width = 0; // characters of the line on the terminal now, 0 for none
    std::uint64_t files_total = 0; // a run of many files: how many, shown beside the bytes
    std::uint64_t files_done = 0;
    std::atomic<std::uint64_t>* tally = nullptr; // where a worker adds the bytes it converts, if anywhere
    std::uint64_t tallied = 0;                   // of this conversion, the bytes added to `tally`
};

// How long a conversion runs before its line appears, and how often the line is redrawn.
inline constexpr std::chrono::milliseconds progress_delay{1000};
inline constexpr std::chrono::milliseconds progress_interval{250};

// Writes a progress line's text to standard error at once: what `Progress::show` is set to
// where standard error is a terminal.
void show_on_standard_error(std::string_view text);

// The width of the line that `show_on_standard_error` left on the terminal, 0 for none: an
// interruption that ends the process erases it first (see erase_progress_text).
extern std::atomic<std::size_t> standard_error_progress_width;

// Fills `into` (at least `width` + 2 bytes) with what erases a line of `width` characters:
// a carriage return, blanks and a carriage return; returns its length. Safe in a signal
// handler: no allocation.
std::size_t erase_progress_text(char* into, std::size_t width);

// Starts following a conversion of `total` input bytes; nothing shows during its first second.
void progress_start(Progress& progress, std::uint64_t total);

// Starts following a conversion of a stream, which shows the bytes read and the rate.
void progress_start_stream(Progress& progress);

// Tells that `done` of the input bytes are converted; redraws the line when it is due.
void progress_advance(Progress& progress, std::uint64_t done);

// Erases the line, if one was shown, leaving the cursor where the line began.
void progress_end(Progress& progress);

// Returns what a run of many files shows beside its bytes: `done` of `total` files, e.g.
// ", 840 of 2000 files".
std::string file_count_text(std::uint64_t done, std::uint64_t total);

// Returns the line for `done` of `total` bytes after `seconds`, e.g.
// " 42% 1803 of 4096 MiB, 160 MiB/s", without any control character.
std::string progress_line(std::uint64_t done, std::uint64_t total, double seconds);

// Returns the line for a stream of which `done` bytes are read after `seconds`, e.g.
// "1803 MiB read, 160 MiB/s".
std::string stream_progress_line(std::uint64_t done, double seconds);

// Returns the line that ends a run of many files on a terminal, e.g. "2000 files: 1998
// converted, 2 failed, 0 skipped; 131072000 bytes in 1.5 s". Collisions count as failures;
// inputs that an interruption left unconverted are counted after the skipped ones, where any are.
std::string run_summary_line(const RunCounts& counts, double seconds);

// Writes that line into `into`, of `size` bytes, with a final NUL, and returns its length; 0
// (and an empty text) where it does not fit. Allocates nothing.
std::size_t run_summary_text(const RunCounts& counts, double seconds, char* into, std::size_t size);
