// What sm2wav says on the standard streams, for one file and for a batch alike: every write to
// standard output and standard error goes through here, so that the order of the two streams,
// their flushes and what a lost standard output does are decided in one place.
#pragma once

#include "core/text.h"
#include "core/size_report.h"
#include "os/os.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Prints `message` ("Error: ... ." as scripts read it) on standard error, after whatever
// standard output holds, so that one log of both streams keeps the order of the run. Sent to a
// pipe or a file it is as scripts have always read it, ending the line only where `own_line`
// (a run of many files); on a terminal it carries `reason` where one is known and ends the line.
void print_message(const std::string& message, SystemError reason, bool own_line);

// Prints `text` as it is on standard error, after whatever standard output holds.
void print_note(const std::string& text);

// From now on, an allocation that fails anywhere, on any thread, ends the run with
// `message`, as print_message would give it, rather than with an abort: on the first thread
// that meets it, while every other one that meets it stops where it is.
void end_runs_out_of_memory(const char* message, bool own_line);

// Where given, what the run prints before it ends for want of memory: only what was made
// ahead, for there is no memory to make anything then. nullptr: nothing.
void print_before_running_out(void (*print)());

// Whether the run is ending for want of memory: nothing more may be put in place.
bool run_is_ending();

// Keeps the calling thread where it is until the run ends (another thread ends it).
[[noreturn]] void stay_stopped();

// Writes `text` and then `more` on standard output and sends them on their way; the exit
// status of a run that prints only them.
int print_text(const char* text, const char* more = "");

// Writes the size report of an input of `length` bytes in `form` on standard output, after
// "NAME: " where `name` is given (a line of --each, which then ends the line in every form).
// False if it could not be written.
bool write_size_report(ReportForm form, const Path* name, std::uint64_t length);

// Writes `text` on standard output (a --json line); false if it could not be written.
bool write_standard_output(const std::string& text);

// Sends what standard output holds on its way; false if it could not be written.
bool flush_standard_output();

// The message shown on a terminal for an input skipped with --no-clobber, or with --update
// where `up_to_date`.
std::string skipped_message(const Path& input, const Path& output, bool up_to_date = false);

// How one input ended, as its --json line tells it.
struct InputOutcome {
    InputStatus status = InputStatus::converted;
    std::uint64_t input_bytes = 0; // converted or skipped
    std::string_view message;      // failed or collided, as printed
    SystemError reason = 0;        // failed, where the system gave one
    const Path* earlier = nullptr; // collided: the earlier input with the same output
    std::string_view passed_over{}; // skipped without a look at its output (a link met in a folder): the reason
    std::optional<FileTime> modified{}; // the input's modification time, where it is a file that was opened
    std::optional<bool> removed{};      // with --rm: whether the input was removed
    bool up_to_date = false;            // skipped by --update
};

// The --json line of one input, ending in "\n".
std::string json_record(const Path& input, const Path& output, const InputOutcome& outcome);

// One file's run. Each returns the exit status the run ends with.

// Standard output was lost: says so, with the reason taken right after the failed write,
// before anything can change it.
int standard_output_failed();

// The size report where the audio takes the standard output: on standard error.
int report_on_standard_error(std::uint64_t input_length);

// The size report on standard output, in the form its kind takes.
int report_on_standard_output(std::uint64_t input_length);

// The --json line of the one input and the counts.
int report_json_outcome(const Path& input, const Path& output, const InputOutcome& outcome, int status);

// A batch's run: its lines in the order of the inputs, then its counts.
struct BatchReport {
    ReportForm form = ReportForm::shift_jis;
    bool json = false;
    bool quiet = false;       // -q: no line for a converted input
    bool output_lost = false; // said once; nothing more is written to it
    RunCounts counts{};
};

// What a batch prints for one input, made ahead: printing it needs no memory, so that a run
// that runs out of memory still reports every output it completed.
struct Printout {
    std::string out;        // for standard output: its line or its --json record
    std::string err;        // for standard error: its message as shown, if any
    bool err_after = false; // the message follows the line (a removed input's note), printed only with it
};

// What a script reads of one input, made now: its line. A skipped input has none: on a
// terminal the summary counts it, so that the few converted among many skipped stay in view.
// `message`, where given, goes first on standard error (a failure, as print_message shows it,
// or the reason that a converted input stayed).
Printout input_printout(const BatchReport& report, const Path& input, const Path& output, const InputOutcome& outcome,
                        const std::string* message = nullptr, SystemError reason = 0);

// Prints what input_printout made. Allocates nothing.
void print_printout(BatchReport& report, const Printout& printout);

// Sends the lines so far on their way.
void flush_report(BatchReport& report);

// The end of the run: the counts, for a script and for a person at a terminal. Allocates
// nothing.
void finish_report(BatchReport& report, std::chrono::steady_clock::time_point started);
