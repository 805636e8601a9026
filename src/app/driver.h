// The command-line driver: one run, from the arguments to the exit status, and what a run of
// one file or of many says on the standard streams.
#pragma once

#include "core/command_line.h"
#include "app/conversion.h"
#include "core/json_lines.h"
#include "os/os.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// Runs sm2wav on the argument vector that follows the program name, as the platform's entry
// point received it, and returns the exit status.
int run_command_line(std::span<NativeChar* const> arguments);

// Prints `message` ("Error: ... ." as scripts read it) on standard error, after whatever
// standard output holds, so that one log of both streams keeps the order of the run. Sent to a
// pipe or a file it is as scripts have always read it, ending the line only where `own_line`
// (a run of many files); on a terminal it carries `reason` where one is known and ends the line.
void print_message(const std::string& message, SystemError reason, bool own_line);

// Writes the size report of an input of `length` bytes in `form` on standard output, after
// "NAME: " where `name` is given (a line of --each, which then ends the line in every form).
// False if it could not be written.
bool write_size_report(ReportForm form, const Path* name, std::uint64_t length);

// Writes `text` on standard output (a --json line); false if it could not be written.
bool write_standard_output(const std::string& text);

// Sends what standard output holds on its way; false if it could not be written.
bool flush_standard_output();

// `path` as a --json string.
std::string json_name(const Path& path);

// `time` as --json gives an input's time: ISO 8601 UTC, with the fraction the platform keeps;
// empty where it is unknown.
std::string json_time(const std::optional<FileTime>& time);

// The message shown on a terminal for an input skipped with --no-clobber, or with --update
// where `up_to_date`.
std::string skipped_message(const Path& input, const Path& output, bool up_to_date = false);

// The message shown on a terminal for an input removed with --rm.
std::string removed_message(const Path& input);

// Prints the one summary line that a run of many files ends with on a terminal.
void print_run_summary(const RunCounts& counts, double seconds);
