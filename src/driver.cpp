#include "driver.h"

#include "batch.h"
#include "command_line.h"
#include "terminal_message.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Printed in place of a path that the command line does not give.
constexpr const char* absent_path = "(null)";

constexpr const char* usage_text =
    "Usage: sm2wav INPUT [OUTPUT]\n"
    "       sm2wav - OUTPUT < INPUT,  sm2wav INPUT - > OUTPUT\n"
    "       sm2wav --each [--output-dir DIR] [--jobs N] [--] INPUT...\n"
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
    "  --             end the options: every later argument is a path\n"
    "A file named like an option, or -, is also reached as ./NAME.\n"
    "\n"
    "Exit status: 0 converted; 1 a problem with the input or a refused OUTPUT\n"
    "(nothing was written); 255 (-1 on Windows) OUTPUT could not be written.\n"
    "With --each: 0 when every INPUT was converted, else 1.\n";

// Every message for the user goes out here, on standard error. Scripts get it as it always
// was, with no line break after it; a person at a terminal gets the system's reason for it,
// where one is known, and a line of its own.
void print_message(const std::string& message, SystemError reason = 0)
{
    if (standard_error_is_terminal()) {
        std::fputs(message_for_terminal(message, reason == 0 ? "" : describe_error(reason)).c_str(), stderr);
    } else {
        std::fputs(message.c_str(), stderr);
    }
}

int fail(const char* format, const std::string& path, int status)
{
    print_message(format_message(format, {path}));
    return status;
}

// Refuses an empty path, which names no file. Returns 0 when `argument` is a usable path.
int refuse_unusable_path(const Path& argument, const char* role)
{
    if (argument.native.empty()) {
        return fail("Error: the %s path is empty.", role, exit_input_failed);
    }
    return 0;
}

// A lost report or text: taken right after the failed write, before anything can change
// the reason.
int standard_output_failed()
{
    const SystemError reason = standard_output_error();
    print_message("Error: standard output could not write.", reason);
    return exit_output_failed;
}

int print_text(const char* text)
{
    std::fputs(text, stdout);
    return std::fflush(stdout) == 0 ? exit_converted : standard_output_failed();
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

} // namespace

int run_sm2wav(std::span<const Path> arguments)
{
    if (!prepare_process()) {
        return fail("Error: %s could not be opened.", "the null device", exit_input_failed);
    }

    const CommandLine command = parse_command_line(arguments, is_help_option);
    switch (command.request) {
    case CommandRequest::help:
        std::fputs(usage_text, stdout);
        return print_text(manual_reference());
    case CommandRequest::version:
        return print_text("sm2wav " SM2WAV_VERSION "\n");
    case CommandRequest::no_input:
        if (standard_error_is_terminal()) {
            std::fputs(no_input_on_terminal, stderr);
            return exit_input_failed;
        }
        return fail("Error: %s could not read.", absent_path, exit_input_failed);
    case CommandRequest::unknown_option:
        print_message(format_message("Error: %s is an unknown option; a file of that name is reached as ./%s.",
                                     {command.unknown_option, command.unknown_option}));
        return exit_input_failed;
    case CommandRequest::too_many_paths:
        print_message("Error: sm2wav converts one INPUT to one OUTPUT; for many files use --each.");
        return exit_input_failed;
    case CommandRequest::convert:
        break;
    }
    const Path& input_path = command.paths[0];
    if (const int refused = refuse_unusable_path(input_path, "input")) {
        return refused;
    }
    if (command.paths.size() > 1) {
        if (const int refused = refuse_unusable_path(command.paths[1], "output")) {
            return refused;
        }
    }
    const Path output_path = command.paths.size() > 1 ? command.paths[1] : default_output_path(input_path);

    // The progress line and the messages share standard error, so the line is only drawn
    // where a person reads them.
    Progress progress;
    if (standard_error_is_terminal()) {
        progress.show = show_on_standard_error;
    }
    static ConversionBlock block;
    const ConversionResult result =
        convert_file(input_path, output_path, block, &progress, command.paths.size() > 1);
    if (result.status != exit_converted) {
        print_message(result.message, result.reason);
        return result.status;
    }
    if (output_path.native == NativeString(1, '-')) {
        return report_on_standard_error(result.input_length);
    }

    // The output is complete and in place; a caller that reads the size from standard output
    // must still not be told that a lost report was a success. On a terminal the report is
    // shown in the terminal's own encoding, on a line of its own.
    const ReportForm form = choose_report_form(standard_output_kind());
    const std::string report = size_report(form, result.input_length);
    const bool reported = form == ReportForm::utf8_console_line
                              ? write_to_console(report)
                              : std::fwrite(report.data(), 1, report.size(), stdout) == report.size() &&
                                    std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    if (!reported) {
        return standard_output_failed();
    }
    return exit_converted;
}

int run_command_line(std::span<NativeChar* const> arguments)
{
    if (asks_for_each(arguments)) {
        return run_each(arguments);
    }
    std::vector<Path> paths;
    paths.reserve(arguments.size());
    for (const NativeChar* const argument : arguments) {
        paths.push_back(argument_path(argument));
    }
    return run_sm2wav(paths);
}
