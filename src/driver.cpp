#include "driver.h"

#include <cstdio>
#include <string>

namespace {

// Printed in place of a path that the command line does not give.
constexpr const char* absent_path = "(null)";

constexpr const char* usage_text =
    "Usage: sm2wav INPUT [OUTPUT]\n"
    "       sm2wav --each [--output-dir DIR] [--jobs N] [--] INPUT...\n"
    "\n"
    "Converts INPUT, a headerless file of 16-bit sign-and-magnitude samples (least\n"
    "significant byte first, left and right channel in turn), into OUTPUT, a PCM\n"
    "WAVE file: 2 channels, 16-bit, 8000 samples per second, the same samples in\n"
    "two's complement. Without OUTPUT, it writes INPUT with its extension replaced\n"
    "by .wav. An existing OUTPUT is replaced only by a complete new file, and only\n"
    "if it is empty or a WAVE file. On success it prints the input's size in bytes.\n"
    "\n"
    "--each converts every INPUT to its own default output, or into the folder DIR,\n"
    "on N worker threads (default: one per processor), and goes on past failures.\n"
    "Each converted INPUT gets one line, in argument order: INPUT, \": \", the size.\n"
    "\n"
    "Options, each only as the sole argument (a file named like an option, or -,\n"
    "is reached as ./NAME):\n"
    "  -h, --help     show this text (also /? on Windows)\n"
    "  --version      show the version\n"
    "\n"
    "Exit status: 0 converted; 1 a problem with the input or a refused OUTPUT\n"
    "(nothing was written); 255 (-1 on Windows) OUTPUT could not be written.\n"
    "With --each: 0 when every INPUT was converted, else 1.\n";

// Every message for the user goes out here, on standard error, with no line break after it.
void print_message(const std::string& message)
{
    std::fputs(message.c_str(), stderr);
}

int fail(const char* format, const std::string& path, int status)
{
    print_message(format_message(format, {path}));
    return status;
}

// Refuses what cannot be a path to convert: an empty one, "-" (the standard streams, which
// this tool does not convert), or a leading "-" that names no option, a likely slip such as
// "-o". Such a file is still reached as ./NAME. Returns 0 when `argument` is a usable path.
int refuse_unusable_path(const Path& argument, const char* role)
{
    if (argument.native.empty()) {
        return fail("Error: the %s path is empty.", role, exit_input_failed);
    }
    if (argument.shown == "-") {
        return fail("Error: %s is not supported; sm2wav reads and writes named files only (a file named - is "
                    "reached as ./-).",
                    argument.shown, exit_input_failed);
    }
    // The options are paths beside another argument, as they always were.
    const bool option = is_help_option(argument) || argument.shown == "--version";
    if (argument.native.front() == '-' && !option) {
        print_message(format_message("Error: %s is an unknown option; a file of that name is reached as ./%s.",
                                     {argument.shown, argument.shown}));
        return exit_input_failed;
    }
    return 0;
}

int print_text(const char* text)
{
    std::fputs(text, stdout);
    return std::fflush(stdout) == 0 ? exit_converted
                                    : fail("Error: %s could not write.", "standard output", exit_output_failed);
}

} // namespace

int run_sm2wav(std::span<const Path> arguments)
{
    if (!prepare_process()) {
        return fail("Error: %s could not be opened.", "the null device", exit_input_failed);
    }

    if (arguments.empty()) {
        return fail("Error: %s could not read.", absent_path, exit_input_failed);
    }
    if (arguments.size() == 1 && is_help_option(arguments[0])) {
        std::fputs(usage_text, stdout);
        return print_text(manual_reference());
    }
    if (arguments.size() == 1 && arguments[0].shown == "--version") {
        return print_text("sm2wav " SM2WAV_VERSION "\n");
    }
    const Path& input_path = arguments[0];
    if (const int refused = refuse_unusable_path(input_path, "input")) {
        return refused;
    }
    if (arguments.size() > 1) {
        if (const int refused = refuse_unusable_path(arguments[1], "output")) {
            return refused;
        }
    }
    const Path output_path = arguments.size() > 1 ? arguments[1] : default_output_path(input_path);

    static ConversionBlock block;
    const ConversionResult result = convert_file(input_path, output_path, block);
    if (result.status != exit_converted) {
        print_message(result.message);
        return result.status;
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
        return fail("Error: %s could not write.", "standard output", exit_output_failed);
    }
    return exit_converted;
}
