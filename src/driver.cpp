#include "driver.h"

#include "sample_conversion.h"
#include "wav_header.h"

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// Printed in place of a path that the command line does not give.
constexpr const char* absent_path = "(null)";

// The size report, in Shift_JIS: "ファイルのサイズ:%llu バイト".
constexpr const char* size_report_format =
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xCC\x83\x54\x83\x43\x83\x59:%llu \x83\x6F\x83\x43\x83\x67";

// Largest input that still fits a WAVE file: the largest data chunk of whole frames, plus
// a stray last byte, which is not copied.
constexpr std::uint64_t max_input_length = (wav_max_data_length / wav_block_align) * wav_block_align + 1;
static_assert(wav_data_length(max_input_length / 2) <= wav_max_data_length);
static_assert(wav_data_length((max_input_length + 1) / 2) > wav_max_data_length);

int fail_to_read(const char* input_path)
{
    std::fprintf(stderr, "Error: %s could not read.", input_path);
    return exit_input_failed;
}

int fail_to_write(const char* output_path)
{
    std::fprintf(stderr, "Error: %s could not write.", output_path);
    return exit_output_failed;
}

bool is_directory(const char* path)
{
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

bool names_same_file(const char* first, const char* second)
{
    std::error_code error; // a path that does not exist yet names no existing file
    return std::filesystem::equivalent(first, second, error) && !error;
}

} // namespace

std::optional<std::uint64_t> measure_stream_length(std::FILE* stream)
{
#ifdef _WIN32
    if (_fseeki64(stream, 0, SEEK_END) != 0) {
        return std::nullopt;
    }
    const long long end = _ftelli64(stream);
    if (end < 0 || _fseeki64(stream, 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
#else
    if (fseeko(stream, 0, SEEK_END) != 0) {
        return std::nullopt;
    }
    const off_t end = ftello(stream);
    if (end < 0 || fseeko(stream, 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
#endif
    return static_cast<std::uint64_t>(end);
}

int main(int argc, char* argv[])
{
#ifdef _WIN32
    // The size report's bytes and the output's samples must pass untranslated.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const char* const input_path = argc > 1 ? argv[1] : nullptr;
    const char* const output_path = argc > 2 ? argv[2] : nullptr;

    if (input_path == nullptr) {
        return fail_to_read(absent_path);
    }
    if (is_directory(input_path)) {
        std::fprintf(stderr, "Error: %s is a directory, not a sample file.", input_path);
        return exit_input_failed;
    }
    std::FILE* const input = std::fopen(input_path, "rb");
    if (input == nullptr) {
        return fail_to_read(input_path);
    }
    // The conversion moves whole blocks; a stream buffer would only copy them once more.
    std::setvbuf(input, nullptr, _IONBF, 0);

    // Everything that can refuse the run is checked before the output is created, so that a
    // refused run leaves an existing output untouched.
    const std::optional<std::uint64_t> input_length = measure_stream_length(input);
    if (!input_length) {
        std::fclose(input);
        std::fprintf(stderr, "Error: %s could not be measured; it must be a regular file.", input_path);
        return exit_input_failed;
    }
    if (*input_length > max_input_length) {
        std::fclose(input);
        std::fprintf(stderr, "Error: %s is too large for a WAVE file (%llu bytes; at most %llu).", input_path,
                     static_cast<unsigned long long>(*input_length),
                     static_cast<unsigned long long>(max_input_length));
        return exit_input_failed;
    }
    if (output_path == nullptr) {
        std::fclose(input);
        return fail_to_write(absent_path);
    }
    if (names_same_file(input_path, output_path)) {
        std::fclose(input);
        std::fprintf(stderr, "Error: %s is the input file; it would be overwritten.", output_path);
        return exit_input_failed;
    }

    std::FILE* const output = std::fopen(output_path, "wb");
    if (output == nullptr) {
        std::fclose(input);
        return fail_to_write(output_path);
    }
    std::setvbuf(output, nullptr, _IONBF, 0);

    std::printf(size_report_format, static_cast<unsigned long long>(*input_length));
    // A caller that reads the size from standard output must not be told that a lost report
    // was a success; the conversion itself goes on all the same.
    const bool size_reported = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;

    const std::uint32_t sample_count = static_cast<std::uint32_t>(*input_length / 2);
    const WavHeader header = build_wav_header(static_cast<std::uint32_t>(wav_data_length(sample_count)));
    ConversionResult result = ConversionResult::write_failed;
    if (std::fwrite(header.bytes.data(), 1, header.bytes.size(), output) == header.bytes.size()) {
        result = convert_samples(input, output, sample_count);
    }
    std::fclose(input);
    const bool output_closed = std::fclose(output) == 0;

    if (result == ConversionResult::read_failed) {
        return fail_to_read(input_path);
    }
    if (result == ConversionResult::write_failed || !output_closed) {
        return fail_to_write(output_path);
    }
    if (!size_reported) {
        return fail_to_write("standard output");
    }
    return exit_converted;
}
