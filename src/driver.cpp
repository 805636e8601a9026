#include "driver.h"

#include "sample_conversion.h"
#include "wav_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Printed in place of a path that the command line does not give.
constexpr const char* absent_path = "(null)";

// The size report, in Shift_JIS: "ファイルのサイズ:%llu バイト".
constexpr const char* size_report_format =
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xCC\x83\x54\x83\x43\x83\x59:%llu \x83\x6F\x83\x43\x83\x67";

constexpr const char* usage_text =
    "Usage: sm2wav INPUT [OUTPUT]\n"
    "\n"
    "Converts INPUT, a headerless file of 16-bit sign-and-magnitude samples (least significant\n"
    "byte first, left and right channel in turn), into OUTPUT, a PCM WAVE file: 2 channels,\n"
    "16-bit, 8000 samples per second, the same samples in two's complement. Without OUTPUT,\n"
    "it writes INPUT with its extension replaced by .wav. OUTPUT is replaced only once the new\n"
    "file is complete. On success it prints the input's size in bytes, in Japanese (Shift_JIS).\n"
    "\n"
    "Options, each only as the sole argument (a file of that name is reached as ./NAME):\n"
    "  -h, --help     show this text (also /? on Windows)\n"
    "  --version      show the version\n"
    "\n"
    "Exit status: 0 converted; 1 a problem with the input or a refused output path (nothing\n"
    "was written); 255 (-1 on Windows) the output could not be written.\n";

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
        return std::fflush(stdout) == 0 ? exit_converted : fail("Error: %s could not write.", "standard output", exit_output_failed);
    }
    if (arguments.size() == 1 && arguments[0].shown == "--version") {
        std::fputs("sm2wav " SM2WAV_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? exit_converted : fail("Error: %s could not write.", "standard output", exit_output_failed);
    }
    const Path& input_path = arguments[0];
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
    }
    if (input.length > max_input_length) {
        close_input(input);
        std::fprintf(stderr, "Error: %s is too large for a WAVE file (%llu bytes; at most %llu).",
                     input_path.shown.c_str(), static_cast<unsigned long long>(input.length),
                     static_cast<unsigned long long>(max_input_length));
        return exit_input_failed;
    }
    OutputTarget target;
    switch (check_output(output_path, input, target)) {
    case OutputCheck::usable:
        break;
    case OutputCheck::is_input:
        close_input(input);
        return fail("Error: %s is the input file; it would be overwritten.", output_path.shown, exit_input_failed);
    case OutputCheck::is_standard_output:
        close_input(input);
        return fail("Error: %s is the standard output, which carries the size report.", output_path.shown,
                    exit_input_failed);
    case OutputCheck::uncheckable:
        close_input(input);
        return fail("Error: %s could not be checked; nothing was written.", output_path.shown, exit_input_failed);
    }

    const auto sample_count = static_cast<std::uint32_t>(input.length / 2);
    const std::uint64_t data_length = wav_data_length(sample_count);
    OutputFile output;
    if (!create_output(target, wav_header_size + data_length, output)) {
        close_input(input);
        return fail("Error: %s could not write.", output_path.shown, exit_output_failed);
    }
    const StreamResult streamed =
        stream_samples(input, output, build_wav_header(static_cast<std::uint32_t>(data_length)), sample_count);
    close_input(input);
    if (streamed != StreamResult::ok) {
        discard_output(output);
        return streamed == StreamResult::read_failed
                   ? fail("Error: %s could not read.", input_path.shown, exit_input_failed)
                   : fail("Error: %s could not write.", output_path.shown, exit_output_failed);
    }
    if (!commit_output(output)) {
        return fail("Error: %s could not write.", output_path.shown, exit_output_failed);
    }

    // The output is complete; a caller that reads the size from standard output must still
    // not be told that a lost report was a success.
    std::printf(size_report_format, static_cast<unsigned long long>(input.length));
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return fail("Error: %s could not write.", "standard output", exit_output_failed);
    }
    return exit_converted;
}
