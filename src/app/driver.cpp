#include "app/driver.h"

#include "app/batch.h"
#include "core/progress.h"
#include "core/terminal_message.h"

#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Printed in place of a path that the command line does not give.
constexpr const char* absent_path = "(null)";

// What the command line's slips are told, in one place.
struct CommandLineTexts {
    const char* unknown_option = "Error: %s is an unknown option; a file of that name is reached as ./%s.";
    const char* missing_number = "Error: %s needs a number.";
    const char* missing_folder = "Error: %s needs a folder.";
    const char* missing_pattern = "Error: %s needs a pattern, such as '*.pcm'.";
    const char* bad_jobs = "Error: --jobs takes a number from 1 to %s, not %s.";
    const char* needs_each = "Error: %s goes with --each.";
    const char* no_input = "Error: %s could not read.";
    const char* no_each_input = "Error: --each needs at least one INPUT.";
    const char* too_many_paths = "Error: sm2wav converts one INPUT to one OUTPUT; for many files use --each.";
    const char* empty_path = "Error: the %s path is empty.";
    const char* null_device = "Error: %s could not be opened.";
    const char* json_with_audio =
        "Error: --json writes to the standard output, which OUTPUT - takes for the audio; give OUTPUT a file name.";
    const char* lost_output = "Error: standard output could not write.";
    const char* skipped = "%s was skipped: %s exists already.";
    const char* up_to_date = "%s was skipped: %s is up to date.";
    const char* removed = "%s was removed.";
    const char* out_of_memory = "Error: sm2wav ran out of memory; the outputs it had not finished were removed.";
};
constexpr CommandLineTexts texts;

constexpr const char* usage_text =
    "Usage: sm2wav INPUT [OUTPUT]\n"
    "       sm2wav - OUTPUT < INPUT,  sm2wav INPUT - > OUTPUT\n"
    "       sm2wav --each [--output-dir DIR] [--jobs N] [--name PATTERN] [-n] [-u]\n"
    "              [--verify] [--rm] [--no-preserve-time] [--json] [--] INPUT...\n"
    "\n"
    "Converts INPUT, a headerless file of 16-bit sign-and-magnitude samples (least\n"
    "significant byte first, left and right channel in turn), into OUTPUT, a PCM\n"
    "WAVE file: 2 channels, 16-bit, 8000 samples per second, the same samples in\n"
    "two's complement. Without OUTPUT, it writes INPUT with its extension replaced\n"
    "by .wav. An existing OUTPUT is replaced only by a complete new file, and only\n"
    "if it is empty or a WAVE file. On success it prints the input's size in bytes.\n"
    "OUTPUT takes INPUT's modification and access times (on Windows, its creation\n"
    "and last-write times); a stream's output is dated now.\n"
    "\n"
    "INPUT - is the standard input, and a pipe is read to its end; OUTPUT - is the\n"
    "standard output, and the size then goes to standard error. Data past 4 GiB is\n"
    "written as RF64.\n"
    "\n"
    "--each converts every INPUT to its own default output, or into the folder DIR,\n"
    "on N worker threads (default: one per processor), and goes on past failures.\n"
    "Each converted INPUT gets one line, in argument order: INPUT, \": \", the size.\n"
    "\n"
    "Options, anywhere on the command line:\n"
    "  -h, --help     show this text (also /? on Windows)\n"
    "  --version      show the version\n"
    "  --each         convert every INPUT, each to its own OUTPUT\n"
    "  --output-dir DIR  with --each: the folder that the outputs go to\n"
    "  --jobs N       with --each: how many files are converted at once\n"
    "  --name PATTERN with --each: the file names taken from a folder\n"
    "  -n, --no-clobber  leave an existing OUTPUT alone and skip its INPUT\n"
    "  -u, --update   skip INPUT where OUTPUT is a WAVE file of its length and time\n"
    "  --verify       read OUTPUT back and compare it with INPUT before it is kept\n"
    "  --rm           remove INPUT once its OUTPUT is verified and in place\n"
    "  --no-preserve-time  date OUTPUT now, not with INPUT's time\n"
    "  --json         one JSON object per INPUT on standard output, then the counts\n"
    "  --             end the options: every later argument is a path\n"
    "A file named like an option, or -, is also reached as ./NAME.\n"
    "\n"
    "Exit status: 0 converted (or skipped); 1 a problem with the input or a refused\n"
    "OUTPUT (nothing was written); 255 (-1 on Windows) OUTPUT could not be written.\n"
    "With --each: 0 when every INPUT was converted or skipped, else 1.\n";

// `message` as standard error shows it: on a terminal with the reason and a line break; else
// as it is, with a line break only where it is one line of many (`own_line`).
std::string message_as_shown(const std::string& message, SystemError reason, bool own_line)
{
    if (standard_error_is_terminal()) {
        return message_for_terminal(message, reason == 0 ? "" : describe_error(reason));
    }
    return own_line ? message + "\n" : message;
}

// The message for memory that runs out, made while there is memory: none is left to make it then.
std::string out_of_memory_message;

void on_out_of_memory()
{
    end_run_without_memory(out_of_memory_message.data(), out_of_memory_message.size(), exit_input_failed);
}

// From now on, an allocation that fails anywhere, on any thread, ends the run with a message,
// as print_message would give it, rather than with an abort.
void end_runs_out_of_memory(bool own_line)
{
    out_of_memory_message = message_as_shown(texts.out_of_memory, out_of_memory_error(), own_line);
    std::set_new_handler(on_out_of_memory);
}

int fail(const char* format, const std::string& path, int status)
{
    print_message(format_message(format, {path}), 0, false);
    return status;
}

// A lost report or text: taken right after the failed write, before anything can change
// the reason.
int standard_output_failed()
{
    const SystemError reason = standard_output_error();
    print_message(texts.lost_output, reason, false);
    return exit_output_failed;
}

int print_text(const char* text)
{
    std::fputs(text, stdout);
    return flush_standard_output() ? exit_converted : standard_output_failed();
}

// Where the audio takes the standard output, the report goes to standard error, on a line of its
// own so that it stands apart from any message of the programs around it.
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

// Refuses what the command line asks for where it cannot be done; 0 where it can.
int refuse_command_line(const CommandLine& command)
{
    const auto shown = [](const NativeChar* argument) { return argument_path(argument).shown; };
    const std::string option(command.option);
    switch (command.request) {
    case CommandRequest::convert:
    case CommandRequest::each:
    case CommandRequest::help:
    case CommandRequest::version:
        return 0;
    case CommandRequest::no_input:
        if (command.each) {
            print_message(texts.no_each_input, 0, true);
            return exit_input_failed;
        }
        if (standard_error_is_terminal()) {
            std::fflush(stdout);
            std::fputs(no_input_on_terminal, stderr);
            return exit_input_failed;
        }
        return fail(texts.no_input, absent_path, exit_input_failed);
    case CommandRequest::unknown_option: {
        const std::string argument = shown(command.slip);
        print_message(format_message(texts.unknown_option, {argument, argument}), 0, command.each);
        return exit_input_failed;
    }
    case CommandRequest::missing_value:
        print_message(format_message(option == "--jobs"   ? texts.missing_number
                                     : option == "--name" ? texts.missing_pattern
                                                          : texts.missing_folder,
                                     {option}),
                      0, command.each);
        return exit_input_failed;
    case CommandRequest::bad_jobs:
        print_message(format_message(texts.bad_jobs, {std::to_string(max_batch_workers), shown(command.slip)}), 0,
                      command.each);
        return exit_input_failed;
    case CommandRequest::needs_each:
        print_message(format_message(texts.needs_each, {option}), 0, false);
        return exit_input_failed;
    case CommandRequest::too_many_paths:
        print_message(texts.too_many_paths, 0, false);
        return exit_input_failed;
    }
    return exit_input_failed;
}

// Tells a script what became of the one input: its --json line and the counts.
bool write_json_outcome(const Path& input, const Path& output, const ConversionResult& result, bool removing)
{
    const std::string input_name = json_name(input);
    const std::string output_name = json_name(output);
    InputRecord record;
    record.input = input_name;
    record.output = output_name;
    RunCounts counts;
    std::string reason;
    const std::string modified = json_time(result.input_time);
    record.modified = modified;
    if (removing) {
        record.removed = result.removed;
        counts.removed = result.removed ? 1 : 0;
    }
    if (result.kept_input) {
        record.input_bytes = result.input_length;
        record.message = result.message;
        reason = result.reason != 0 ? describe_error(result.reason) : "";
        record.reason = reason;
        counts.converted = 1;
        counts.input_bytes = result.input_length;
    } else if (result.skipped) {
        record.status = InputStatus::skipped;
        record.input_bytes = result.input_length;
        counts.skipped = 1;
    } else if (result.status == exit_converted) {
        record.input_bytes = result.input_length;
        counts.converted = 1;
        counts.input_bytes = result.input_length;
    } else {
        record.status = InputStatus::failed;
        record.message = result.message;
        reason = result.reason != 0 ? describe_error(result.reason) : "";
        record.reason = reason;
        counts.failed = 1;
    }
    return write_standard_output(json_input_line(record) + json_summary_line(counts)) && flush_standard_output();
}

// The size report of the one input converted, where it goes.
int report_one(const ConversionResult& result, bool to_standard_output)
{
    if (to_standard_output) {
        return report_on_standard_error(result.input_length);
    }
    // The output is complete and in place; a caller that reads the size from standard output
    // must still not be told that a lost report was a success. On a terminal the report is
    // shown in the terminal's own encoding, on a line of its own.
    const ReportForm form = choose_report_form(standard_output_kind());
    if (!write_size_report(form, nullptr, result.input_length) || !flush_standard_output()) {
        return standard_output_failed();
    }
    return exit_converted;
}

// One input to one output: the two-path form.
int run_one(const CommandLine& command)
{
    const Path input_path = argument_path(command.paths[0]);
    if (input_path.native.empty()) {
        return fail(texts.empty_path, "input", exit_input_failed);
    }
    const bool output_named = command.paths.size() > 1;
    const Path output_path = output_named ? argument_path(command.paths[1]) : default_output_path(input_path);
    if (output_named && output_path.native.empty()) {
        return fail(texts.empty_path, "output", exit_input_failed);
    }
    const bool to_standard_output = output_path.native == NativeString(1, '-');
    if (command.json && to_standard_output) {
        print_message(texts.json_with_audio, 0, false);
        return exit_input_failed;
    }

    // The progress line and the messages share standard error, so the line is only drawn
    // where a person reads them.
    Progress progress;
    if (standard_error_is_terminal()) {
        progress.show = show_on_standard_error;
    }
    static ConversionBlock block;
    const ConversionResult result = convert_file(input_path, output_path, block, &progress,
                                                 {.output_named = output_named,
                                                  .no_clobber = command.no_clobber,
                                                  .keep_times = command.keep_times,
                                                  .update = command.update,
                                                  .verify = command.verify,
                                                  .remove_input = command.remove_inputs});
    if (result.status != exit_converted) {
        print_message(result.message, result.reason, false);
    } else if (result.skipped && standard_error_is_terminal()) {
        print_message(skipped_message(input_path, output_path, result.up_to_date), 0, false);
    }
    if (command.json) {
        return write_json_outcome(input_path, output_path, result, command.remove_inputs) ? result.status
                                                                                          : standard_output_failed();
    }
    if ((result.status != exit_converted && !result.kept_input) || result.skipped) {
        return result.status;
    }
    if (const int reported = report_one(result, to_standard_output); reported != exit_converted) {
        return reported;
    }
    if (result.removed && standard_error_is_terminal()) {
        print_message(removed_message(input_path), 0, false);
    }
    return result.status;
}

} // namespace

void print_message(const std::string& message, SystemError reason, bool own_line)
{
    std::fflush(stdout); // a failure here shows in the standard output's own check
    std::fputs(message_as_shown(message, reason, own_line).c_str(), stderr);
    std::fflush(stderr); // a C library may buffer standard error where it is a file
}

bool write_size_report(ReportForm form, const Path* name, std::uint64_t length)
{
    const std::string report = size_report(form, length);
    if (form == ReportForm::utf8_console_line) {
        return write_to_console(name == nullptr ? report
                                                : shown_name(console_text(*name), NameEncoding::utf8) + ": " + report);
    }
    if (name == nullptr) {
        return write_standard_output(report);
    }
    // A line of many: the bare Shift_JIS report gets the line break that the terminal forms have.
    return write_standard_output(name->shown + ": " + report + (form == ReportForm::shift_jis ? "\n" : ""));
}

bool write_standard_output(const std::string& text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

bool flush_standard_output()
{
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

std::string json_name(const Path& path)
{
    return json_string(std::basic_string_view<NativeChar>(path.native));
}

std::string json_time(const std::optional<FileTime>& time)
{
    return time ? iso8601_utc(*time, platform_time_digits) : std::string();
}

std::string skipped_message(const Path& input, const Path& output, bool up_to_date)
{
    return format_message(up_to_date ? texts.up_to_date : texts.skipped, {input.shown, output.shown});
}

std::string removed_message(const Path& input)
{
    return format_message(texts.removed, {input.shown});
}

void print_run_summary(const RunCounts& counts, double seconds)
{
    std::fflush(stdout);
    std::fputs((run_summary_line(counts, seconds) + "\n").c_str(), stderr);
}

int run_command_line(std::span<NativeChar* const> arguments)
{
    if (!prepare_process()) {
        return fail(texts.null_device, "the null device", exit_input_failed);
    }
    const CommandLine command =
        parse_command_line({arguments.data(), arguments.size()}, platform_slash_question_is_help);
    if (const int refused = refuse_command_line(command)) {
        return refused;
    }
    end_runs_out_of_memory(command.request == CommandRequest::each);
    switch (command.request) {
    case CommandRequest::help:
        std::fputs(usage_text, stdout);
        return print_text(manual_reference());
    case CommandRequest::version:
        return print_text("sm2wav " SM2WAV_VERSION "\n");
    case CommandRequest::each:
        return run_each(command);
    default:
        return run_one(command);
    }
}
