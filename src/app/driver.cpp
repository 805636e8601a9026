#include "app/driver.h"

#include "app/batch.h"
#include "app/conversion.h"
#include "app/report.h"
#include "core/progress.h"
#include "core/terminal_message.h"

#include <string>

namespace {

// Printed in place of a path that the command line does not give.
constexpr const char* absent_path = "(null)";

// What the command line's slips are told, in one place.
struct CommandLineTexts {
    const char* unknown_option = "Error: %s is an unknown option; a file of that name is reached as ./%s.";
    const char* missing_number = "Error: %s needs a number.";
    const char* missing_folder = "Error: %s needs a folder.";
    const char* missing_pattern = "Error: %s needs a pattern, such as '*.pcm'.";
    const char* missing_list = "Error: %s needs a file that lists the inputs (- for standard input).";
    const char* needs_files_from = "Error: %s goes with --files-from.";
    const char* bad_jobs = "Error: --jobs takes a number from 1 to %s, not %s.";
    const char* needs_each = "Error: %s goes with --each.";
    const char* no_input = "Error: %s could not read.";
    const char* no_each_input = "Error: --each needs at least one INPUT.";
    const char* too_many_paths = "Error: sm2wav converts one INPUT to one OUTPUT; for many files use --each.";
    const char* empty_path = "Error: the %s path is empty.";
    const char* null_device = "Error: %s could not be opened.";
    const char* json_with_audio =
        "Error: --json writes to the standard output, which OUTPUT - takes for the audio; give OUTPUT a file name.";
    const char* out_of_memory = "Error: sm2wav ran out of memory; the outputs it had not finished were removed.";
};
constexpr CommandLineTexts texts;

constexpr const char* usage_text =
    "Usage: sm2wav [-n] [-q] [--json] [--] INPUT [OUTPUT]\n"
    "       sm2wav - OUTPUT < INPUT,  sm2wav INPUT - > OUTPUT\n"
    "       sm2wav --each [--output-dir DIR] [--jobs N] [--name PATTERN]\n"
    "              [--files-from FILE [-0]] [-n] [-q] [--json] [--] INPUT|FOLDER...\n"
    "\n"
    "Converts INPUT, a headerless file of 16-bit sign-and-magnitude samples (least\n"
    "significant byte first, left and right channel in turn), into OUTPUT, a PCM\n"
    "WAVE file: 2 channels, 16-bit, 8000 samples per second, the same samples in\n"
    "two's complement. Without OUTPUT, it writes INPUT with its extension replaced\n"
    "by .wav. An existing OUTPUT is replaced only by a complete new file, and only\n"
    "if it is empty or a WAVE file. On success it prints the input's size in bytes.\n"
    "\n"
    "INPUT - is the standard input, and a pipe is read to its end; OUTPUT - is the\n"
    "standard output, and the size then goes to standard error. Data past 4 GiB is\n"
    "written as RF64.\n"
    "\n"
    "--each converts every INPUT to its own default output, or into the folder DIR\n"
    "(made if it is missing), on N worker threads (default: one per processor), and\n"
    "goes on past failures. A FOLDER is converted whole: every file below it whose\n"
    "name ends in .raw (or matches PATTERN); with DIR its tree is mirrored there.\n"
    "Each converted INPUT gets one line, in argument order: INPUT, \": \", the size.\n"
    "\n"
    "Options, anywhere on the command line:\n"
    "  -h, --help     show this text (also /? on Windows)\n"
    "  --version      show the version\n"
    "  --each         convert every INPUT, each to its own OUTPUT\n"
    "  --output-dir DIR  with --each: the folder that the outputs go to\n"
    "  --jobs N       with --each: how many files are converted at once\n"
    "  --name PATTERN with --each: the file names taken from a folder\n"
    "  --files-from FILE  with --each: more INPUTs, one a line, from FILE (- for\n"
    "                 standard input)\n"
    "  -0, --null     with --files-from: the names in FILE end in NUL bytes\n"
    "  -n, --no-clobber  leave an existing OUTPUT alone and skip its INPUT\n"
    "  -q, --quiet    print only what failed: no size, no progress, no skipped INPUT\n"
    "  --json         one JSON object per INPUT on standard output (JSON Lines),\n"
    "                 then the counts\n"
    "  --             end the options: every later argument is a path\n"
    "A file named like an option, or -, is also reached as ./NAME.\n"
    "\n"
    "Exit status: 0 converted (or skipped); 1 a problem with the input or a refused\n"
    "OUTPUT (nothing was written); 255 (-1 on Windows) OUTPUT could not be written.\n"
    "With --each: 0 when every INPUT was converted or skipped, else 1.\n";

int fail(const char* format, const std::string& path, int status)
{
    print_message(format_message(format, {path}), 0, false);
    return status;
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
            print_note(no_input_on_terminal);
            return exit_input_failed;
        }
        return fail(texts.no_input, absent_path, exit_input_failed);
    case CommandRequest::unknown_option: {
        const std::string argument = shown(command.slip);
        print_message(format_message(texts.unknown_option, {argument, argument}), 0, command.each);
        return exit_input_failed;
    }
    case CommandRequest::missing_value:
        print_message(format_message(option == "--jobs"         ? texts.missing_number
                                     : option == "--name"       ? texts.missing_pattern
                                     : option == "--files-from" ? texts.missing_list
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
    case CommandRequest::needs_files_from:
        print_message(format_message(texts.needs_files_from, {option}), 0, command.each);
        return exit_input_failed;
    case CommandRequest::too_many_paths:
        print_message(texts.too_many_paths, 0, false);
        return exit_input_failed;
    }
    return exit_input_failed;
}

// How the one input ended, as its --json line tells it.
InputOutcome outcome_of(const ConversionResult& result)
{
    InputOutcome outcome;
    if (result.skipped) {
        outcome.status = InputStatus::skipped;
        outcome.input_bytes = result.input_length;
    } else if (result.status == exit_converted) {
        outcome.input_bytes = result.input_length;
    } else {
        outcome.status = InputStatus::failed;
        outcome.message = result.message;
        outcome.reason = result.reason;
    }
    return outcome;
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
    if (standard_error_is_terminal() && !command.quiet) {
        progress.show = show_on_standard_error;
    }
    static ConversionBlock block;
    const ConversionResult result =
        convert_file(input_path, output_path, block, &progress, {.output_named = output_named, .no_clobber = command.no_clobber});
    if (result.status != exit_converted) {
        print_message(result.message, result.reason, false);
    } else if (result.skipped && standard_error_is_terminal() && !command.quiet) {
        print_message(skipped_message(input_path, output_path), 0, false);
    }
    if (command.json) {
        return report_json_outcome(input_path, output_path, outcome_of(result), result.status);
    }
    if (result.status != exit_converted || result.skipped || command.quiet) {
        return result.status;
    }
    if (to_standard_output) {
        return report_on_standard_error(result.input_length);
    }
    return report_on_standard_output(result.input_length);
}

} // namespace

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
    end_runs_out_of_memory(texts.out_of_memory, command.request == CommandRequest::each);
    switch (command.request) {
    case CommandRequest::help:
        return print_text(usage_text, manual_reference());
    case CommandRequest::version:
        return print_text("sm2wav " SM2WAV_VERSION "\n");
    case CommandRequest::each:
        return run_each(command);
    default:
        return run_one(command);
    }
}
