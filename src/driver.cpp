#include "driver.h"

#include "sample_conversion.h"
#include "wav_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Printed in place of a path that the command line does not give.
constexpr const char* absent_path = "(null)";

constexpr const char* usage_text =
    "Usage: sm2wav INPUT [OUTPUT]\n"
    "\n"
    "Converts INPUT, a headerless file of 16-bit sign-and-magnitude samples (least\n"
    "significant byte first, left and right channel in turn), into OUTPUT, a PCM\n"
    "WAVE file: 2 channels, 16-bit, 8000 samples per second, the same samples in\n"
    "two's complement. Without OUTPUT, it writes INPUT with its extension replaced\n"
    "by .wav. An existing OUTPUT is replaced only by a complete new file, and only\n"
    "if it is empty or a WAVE file. On success it prints the input's size in bytes.\n"
    "\n"
    "Options, each only as the sole argument (a file named like an option, or -,\n"
    "is reached as ./NAME):\n"
    "  -h, --help     show this text (also /? on Windows)\n"
    "  --version      show the version\n"
    "\n"
    "Exit status: 0 converted; 1 a problem with the input or a refused OUTPUT\n"
    "(nothing was written); 255 (-1 on Windows) OUTPUT could not be written.\n";

// Largest input that still fits a WAVE file: the largest data chunk of whole frames, plus
// a stray last byte, which is not copied.
constexpr std::uint64_t max_input_length = (wav_max_data_length / wav_block_align) * wav_block_align + 1;
static_assert(wav_data_length(max_input_length / 2) <= wav_max_data_length);
static_assert(wav_data_length((max_input_length + 1) / 2) > wav_max_data_length);

// Every write but the last is one whole block and starts at a multiple of the block size in
// the output file, the header riding at the front of the first: the page cache then holds the
// output in aligned pieces of one block each. Measured on ext4 and tmpfs, 256 KiB blocks were
// as fast as 512 KiB and a few percent faster than 1 MiB (a smaller buffer stays in the
// processor's cache from the read to the write); 2 and 4 MiB were slower still. The memory a
// run touches is the same for every input larger than a block.
constexpr std::size_t block_bytes = std::size_t{1} << 18;
static_assert(block_bytes % wav_block_align == 0 && block_bytes > wav_header_size);

enum class StreamResult { ok, read_failed, write_failed };

// Writes the header, the converted samples and, for an odd count, one zero sample to complete
// the last frame. Stops at the first read that falls short or write that fails.
StreamResult stream_samples(InputFile& input, OutputFile& output, const WavHeader& header, std::uint32_t sample_count)
{
    alignas(4096) static std::uint8_t block[block_bytes];

    const std::uint64_t data_length = wav_data_length(sample_count);
    std::uint64_t output_left = wav_header_size + data_length;
    std::uint64_t input_left = std::uint64_t{sample_count} * 2;

    std::memcpy(block, header.bytes.data(), wav_header_size);
    std::size_t filled = wav_header_size;
    while (output_left > 0) {
        const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, output_left));
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(window - filled, input_left));
        if (!read_input(input, block + filled, wanted)) {
            return StreamResult::read_failed;
        }
        convert_block(block + filled, wanted / 2);
        filled += wanted;
        input_left -= wanted;
        std::memset(block + filled, 0, window - filled); // the silent sample that ends an odd count
        if (!write_output(output, block, window)) {
            return StreamResult::write_failed;
        }
        output_left -= window;
        filled = 0;
    }
    return StreamResult::ok;
}

int fail(const char* format, const std::string& path, int status)
{
    std::fprintf(stderr, format, path.c_str());
    return status;
}

// A failure that the system can explain: the message ends with its reason.
int fail_because(const char* format, const std::string& path, SystemError error, int status)
{
    std::fprintf(stderr, format, path.c_str(), describe_error(error).c_str());
    return status;
}

// Refuses what cannot be a path to convert: an empty one, "-" (the standard streams, which
// this tool does not convert), or a leading "-" that names no option, a likely slip such as
// "-o". Such a file is still reached as ./NAME. Returns 0 when `argument` is a usable path.
int refuse_unusable_path(const Path& argument, const char* role)
{
    if (argument.native.empty()) {
        std::fprintf(stderr, "Error: the %s path is empty.", role);
        return exit_input_failed;
    }
    if (argument.shown == "-") {
        return fail("Error: %s is not supported; sm2wav reads and writes named files only (a file named - is "
                    "reached as ./-).",
                    argument.shown, exit_input_failed);
    }
    // The options are paths beside another argument, as they always were.
    const bool option = is_help_option(argument) || argument.shown == "--version";
    if (argument.native.front() == '-' && !option) {
        std::fprintf(stderr, "Error: %s is an unknown option; a file of that name is reached as ./%s.",
                     argument.shown.c_str(), argument.shown.c_str());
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

    // Everything that can refuse the run is checked before the output is created, so that a
    // refused run leaves an existing output untouched.
    InputFile input;
    switch (open_input(input_path, input)) {
    case InputOpening::opened:
        break;
    case InputOpening::unreadable:
        return fail("Error: %s could not read.", input_path.shown, exit_input_failed);
    case InputOpening::directory:
        return fail("Error: %s is a directory, not a sample file.", input_path.shown, exit_input_failed);
    case InputOpening::not_seekable:
        return fail("Error: %s could not be measured; it must be a regular file.", input_path.shown, exit_input_failed);
    case InputOpening::foreign_link:
        return fail("Error: %s leads through another user's symbolic link in a sticky folder; it was not followed.",
                    input_path.shown, exit_input_failed);
    }
    if (input.length > max_input_length) {
        close_input(input);
        std::fprintf(stderr, "Error: %s is too large for a WAVE file (%llu bytes; at most %llu).",
                     input_path.shown.c_str(), static_cast<unsigned long long>(input.length),
                     static_cast<unsigned long long>(max_input_length));
        return exit_input_failed;
    }
    OutputTarget target;
    const OutputCheck check = check_output(output_path, input, target);
    if (check != OutputCheck::usable) {
        close_input(input);
    }
    switch (check) {
    case OutputCheck::usable:
        break;
    case OutputCheck::is_input:
        return fail("Error: %s is the input file; it would be overwritten.", output_path.shown, exit_input_failed);
    case OutputCheck::is_standard_output:
        return fail("Error: %s is the standard output, which carries the size report.", output_path.shown,
                    exit_input_failed);
    case OutputCheck::not_a_wave:
        return fail("Error: %s exists and is not a WAVE file; it was left as it is.", output_path.shown,
                    exit_input_failed);
    case OutputCheck::foreign_link:
        return fail("Error: %s is another user's symbolic link in a sticky folder; it was not followed.",
                    output_path.shown, exit_input_failed);
    case OutputCheck::untrusted_link:
        return fail("Error: %s leads through another user's symbolic link in a folder that others may write; it "
                    "was not followed.",
                    output_path.shown, exit_input_failed);
    case OutputCheck::dangling_link:
        return fail("Error: %s is a symbolic link to a file that does not exist; nothing was created through it.",
                    output_path.shown, exit_input_failed);
    case OutputCheck::misleading_link:
        return fail("Error: %s is a link that leads elsewhere than its text says; it was not followed.",
                    output_path.shown, exit_input_failed);
    case OutputCheck::block_device:
        return fail("Error: %s is a block device, which sm2wav does not write; nothing was written.",
                    output_path.shown, exit_input_failed);
    case OutputCheck::planted_file:
        return fail("Error: %s belongs to another user in a sticky folder; it was left as it is.", output_path.shown,
                    exit_input_failed);
    case OutputCheck::uncheckable:
        return fail_because("Error: %s could not be checked (nothing was written): %s.", output_path.shown,
                            target.error, exit_input_failed);
    }

    const auto sample_count = static_cast<std::uint32_t>(input.length / 2);
    const std::uint64_t data_length = wav_data_length(sample_count);
    OutputFile output;
    OutputStep step = create_output(target, wav_header_size + data_length, output);
    StreamResult streamed = StreamResult::ok;
    if (step == OutputStep::done) {
        streamed = stream_samples(input, output, build_wav_header(static_cast<std::uint32_t>(data_length)),
                                  sample_count);
    }
    close_input(input);
    if (streamed != StreamResult::ok) {
        discard_output(output);
        return streamed == StreamResult::read_failed
                   ? fail("Error: %s could not read.", input_path.shown, exit_input_failed)
                   : fail_because("Error: %s could not write: %s.", output_path.shown, output.error,
                                  exit_output_failed);
    }
    if (step == OutputStep::done) {
        step = commit_output(output);
    }
    switch (step) {
    case OutputStep::done:
        break;
    case OutputStep::failed:
        return fail_because("Error: %s could not write: %s.", output_path.shown, output.error, exit_output_failed);
    case OutputStep::changed:
        return fail("Error: %s changed while it was being written; it was left as it is.", output_path.shown,
                    exit_input_failed);
    }

    // The output is complete and in place; a caller that reads the size from standard output
    // must still not be told that a lost report was a success. On a terminal the report is
    // shown in the terminal's own encoding, on a line of its own.
    const ReportForm form = choose_report_form(standard_output_kind());
    const std::string report = size_report(form, input.length);
    const bool reported = form == ReportForm::utf8_console_line
                              ? write_to_console(report)
                              : std::fwrite(report.data(), 1, report.size(), stdout) == report.size() &&
                                    std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    if (!reported) {
        return fail("Error: %s could not write.", "standard output", exit_output_failed);
    }
    return exit_converted;
}
