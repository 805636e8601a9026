#include "app/report.h"

#include "core/messages.h"
#include "core/progress.h"
#include "core/terminal_message.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <thread>

namespace {

// `message` as standard error shows it: on a terminal with the reason and a line break; else
// as it is, with a line break only where it is one line of many (`own_line`).
std::string message_as_shown(const std::string& message, SystemError reason, bool own_line)
{
    if (standard_error_is_terminal()) {
        return message_for_terminal(message, reason == 0 ? "" : describe_error(reason));
    }
    return own_line ? message + "\n" : message;
}

// The messages that may be printed when memory has run out, made while there is memory: none
// is left to make them then.
std::string out_of_memory_message;
std::string lost_output_shown;

std::atomic<bool> ending{false};
std::atomic<void (*)()> printing_before_end{nullptr};

void on_out_of_memory()
{
    // The first thread to meet it ends the run; another one that meets it meanwhile stays
    // where it is, holding whatever it holds, so that nothing is said twice.
    if (ending.exchange(true)) {
        stay_stopped();
    }
    if (void (*const print)() = printing_before_end.load()) {
        print();
    }
    end_run_without_memory(out_of_memory_message.data(), out_of_memory_message.size(), exit_input_failed);
}

// Writes `shown` (a message as message_as_shown made it) on standard error, after whatever
// standard output holds. Allocates nothing.
void write_shown_message(const std::string& shown)
{
    std::fflush(stdout); // a failure here shows in the standard output's own check
    std::fputs(shown.c_str(), stderr);
    std::fflush(stderr); // a C library may buffer standard error where it is a file
}

// `path` as a --json string.
std::string json_name(const Path& path)
{
    return json_string(std::basic_string_view<NativeChar>(path.native));
}

void lose_output(BatchReport& report)
{
    report.output_lost = true;
    write_shown_message(lost_output_shown);
}

// "NAME: " and the size report of an input of `length` bytes in `form`, a line of --each,
// which then ends the line in every form.
std::string named_size_report(ReportForm form, const Path& name, std::uint64_t length)
{
    const std::string report = size_report(form, length);
    if (form == ReportForm::utf8_console_line) {
        return shown_name(console_text(name), NameEncoding::utf8) + ": " + report;
    }
    // The bare Shift_JIS report gets the line break that the terminal forms have.
    return name.shown + ": " + report + (form == ReportForm::shift_jis ? "\n" : "");
}

} // namespace

void print_message(const std::string& message, SystemError reason, bool own_line)
{
    write_shown_message(message_as_shown(message, reason, own_line));
}

void print_note(const std::string& text)
{
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
}

void end_runs_out_of_memory(const char* message, bool own_line)
{
    out_of_memory_message = message_as_shown(message, out_of_memory_error(), own_line);
    lost_output_shown = message_as_shown(lost_output_message, 0, true);
    std::set_new_handler(on_out_of_memory);
}

void print_before_running_out(void (*print)())
{
    printing_before_end.store(print);
}

bool run_is_ending()
{
    return ending.load();
}

void stay_stopped()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

int print_text(const char* text, const char* more)
{
    std::fputs(text, stdout);
    std::fputs(more, stdout);
    return flush_standard_output() ? exit_converted : standard_output_failed();
}

bool write_size_report(ReportForm form, const Path* name, std::uint64_t length)
{
    const std::string report = name == nullptr ? size_report(form, length) : named_size_report(form, *name, length);
    return form == ReportForm::utf8_console_line ? write_to_console(report) : write_standard_output(report);
}

bool write_standard_output(const std::string& text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

bool flush_standard_output()
{
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

std::string skipped_message(const Path& input, const Path& output, bool up_to_date)
{
    return format_message(up_to_date ? up_to_date_input_message : skipped_input_message, {input.shown, output.shown});
}

std::string json_record(const Path& input, const Path& output, const InputOutcome& outcome)
{
    const std::string input_name = json_name(input);
    const std::string output_name = json_name(output);
    InputRecord record;
    record.input = input_name;
    record.output = output_name;
    record.status = outcome.status;
    std::string reason;
    std::string earlier;
    const std::string modified = outcome.modified ? iso8601_utc(*outcome.modified, platform_time_digits) : "";
    record.modified = modified;
    record.removed = outcome.removed;
    switch (outcome.status) {
    case InputStatus::skipped:
        if (!outcome.passed_over.empty()) {
            record.output = {}; // nothing is written for it
            record.message = outcome.message;
            record.reason = outcome.passed_over;
            break;
        }
        [[fallthrough]];
    case InputStatus::converted:
        record.input_bytes = outcome.input_bytes;
        // A converted input that --rm kept says why.
        record.message = outcome.message;
        reason = outcome.reason != 0 ? describe_error(outcome.reason) : "";
        record.reason = reason;
        break;
    case InputStatus::failed:
        record.message = outcome.message;
        reason = outcome.reason != 0 ? describe_error(outcome.reason) : "";
        record.reason = reason;
        break;
    case InputStatus::collided:
        earlier = json_name(*outcome.earlier);
        record.earlier = earlier;
        record.message = outcome.message;
        break;
    }
    return json_input_line(record);
}

int standard_output_failed()
{
    const SystemError reason = standard_output_error();
    print_message(lost_output_message, reason, false);
    return exit_output_failed;
}

// On a line of its own, so that it stands apart from any message of the programs around it.
int report_on_standard_error(std::uint64_t input_length)
{
    ReportForm form = choose_report_form(standard_error_kind());
    if (form == ReportForm::shift_jis) {
        form = ReportForm::shift_jis_line;
    } else if (form == ReportForm::utf8_console_line) {
        form = ReportForm::utf8_line;
    }
    const std::string report = size_report(form, input_length);
    return std::fwrite(report.data(), 1, report.size(), stderr) == report.size() && std::fflush(stderr) == 0
               ? exit_converted
               : exit_output_failed;
}

// The output is complete and in place; a caller that reads the size from standard output
// must still not be told that a lost report was a success. On a terminal the report is shown
// in the terminal's own encoding, on a line of its own.
int report_on_standard_output(std::uint64_t input_length)
{
    const ReportForm form = choose_report_form(standard_output_kind());
    if (!write_size_report(form, nullptr, input_length) || !flush_standard_output()) {
        return standard_output_failed();
    }
    return exit_converted;
}

int report_json_outcome(const Path& input, const Path& output, const InputOutcome& outcome, int status)
{
    RunCounts counts;
    if (outcome.status == InputStatus::skipped) {
        counts.skipped = 1;
    } else if (outcome.status == InputStatus::converted) {
        counts.converted = 1;
        counts.input_bytes = outcome.input_bytes;
    } else {
        counts.failed = 1;
    }
    if (outcome.removed) {
        counts.removed = *outcome.removed ? 1 : 0;
    }
    const bool written =
        write_standard_output(json_record(input, output, outcome) + json_summary_line(counts)) && flush_standard_output();
    return written ? status : standard_output_failed();
}

Printout input_printout(const BatchReport& report, const Path& input, const Path& output, const InputOutcome& outcome,
                        const std::string* message, SystemError reason)
{
    Printout printout;
    if (message != nullptr) {
        printout.err = message_as_shown(*message, reason, true);
    }
    if (report.json) {
        printout.out = json_record(input, output, outcome);
    } else if (outcome.status == InputStatus::converted && !report.quiet) {
        printout.out = named_size_report(report.form, input, outcome.input_bytes);
        if (outcome.removed.value_or(false) && standard_error_is_terminal()) {
            printout.err = message_as_shown(format_message(removed_input_message, {input.shown}), 0, true);
            printout.err_after = true;
        }
    }
    return printout;
}

void print_printout(BatchReport& report, const Printout& printout)
{
    if (!printout.err_after && !printout.err.empty()) {
        write_shown_message(printout.err);
    }
    if (report.output_lost || printout.out.empty()) {
        return;
    }
    const bool to_console = !report.json && report.form == ReportForm::utf8_console_line;
    if (!(to_console ? write_to_console(printout.out) : write_standard_output(printout.out))) {
        lose_output(report);
    } else if (printout.err_after && !printout.err.empty()) {
        write_shown_message(printout.err);
    }
}

void flush_report(BatchReport& report)
{
    if (!report.output_lost && !flush_standard_output()) {
        lose_output(report);
    }
}

void finish_report(BatchReport& report, std::chrono::steady_clock::time_point started)
{
    char summary[summary_text_size];
    if (report.json && !report.output_lost) {
        const std::size_t length = json_summary_text(report.counts, summary, sizeof summary);
        if (std::fwrite(summary, 1, length, stdout) != length) {
            lose_output(report);
        }
    }
    flush_report(report);
    if (standard_error_is_terminal()) {
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
        const std::size_t length = run_summary_text(report.counts, seconds.count(), summary, sizeof summary);
        std::fflush(stdout);
        std::fwrite(summary, 1, length, stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}
