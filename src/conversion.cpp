#include "conversion.h"

#include "sample_conversion.h"
#include "wav_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Largest input that still fits a WAVE file: the largest data chunk of whole frames, plus
// a stray last byte, which is not copied.
constexpr std::uint64_t max_input_length = (wav_max_data_length / wav_block_align) * wav_block_align + 1;
static_assert(wav_data_length(max_input_length / 2) <= wav_max_data_length);
static_assert(wav_data_length((max_input_length + 1) / 2) > wav_max_data_length);

static_assert(conversion_block_bytes % wav_block_align == 0 && conversion_block_bytes > wav_header_size);

enum class StreamResult { ok, read_failed, write_failed };

// Writes the header, the converted samples and, for an odd count, one zero sample to complete
// the last frame. Stops at the first read that falls short or write that fails.
StreamResult stream_samples(InputFile& input, OutputFile& output, const WavHeader& header, std::uint32_t sample_count,
                            ConversionBlock& buffer, Progress* progress)
{
    std::uint8_t* const block = buffer.bytes;
    const std::uint64_t data_length = wav_data_length(sample_count);
    std::uint64_t output_left = wav_header_size + data_length;
    std::uint64_t input_left = std::uint64_t{sample_count} * 2;

    std::memcpy(block, header.bytes.data(), wav_header_size);
    std::size_t filled = wav_header_size;
    while (output_left > 0) {
        const std::size_t window =
            static_cast<std::size_t>(std::min<std::uint64_t>(conversion_block_bytes, output_left));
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
        if (progress != nullptr) {
            progress_advance(*progress, std::uint64_t{sample_count} * 2 - input_left);
        }
    }
    return StreamResult::ok;
}

ConversionResult failure(const char* format, const std::string& path, int status, SystemError unshown_reason = 0)
{
    return {status, format_message(format, {path}), unshown_reason, 0};
}

// A failure that the system can explain: the message ends with its reason.
ConversionResult failure_because(const char* format, const std::string& path, SystemError error, int status)
{
    return {status, format_message(format, {path, describe_error(error)}), error, 0};
}

} // namespace

std::string format_message(std::string_view format, std::initializer_list<std::string_view> values)
{
    std::string message;
    auto value = values.begin();
    for (std::size_t at = 0; at < format.size(); ++at) {
        if (format[at] == '%' && at + 1 < format.size() && format[at + 1] == 's' && value != values.end()) {
            message += *value++;
            ++at;
        } else {
            message += format[at];
        }
    }
    return message;
}

ConversionResult convert_file(const Path& input_path, const Path& output_path, ConversionBlock& block,
                              Progress* progress)
{
    // Everything that can refuse the run is checked before the output is created, so that a
    // refused run leaves an existing output untouched.
    InputFile input;
    switch (open_input(input_path, input)) {
    case InputOpening::opened:
        break;
    case InputOpening::unreadable:
        return failure("Error: %s could not read.", input_path.shown, exit_input_failed, input.error);
    case InputOpening::directory:
        return failure("Error: %s is a directory, not a sample file.", input_path.shown, exit_input_failed);
    case InputOpening::not_seekable:
        return failure("Error: %s could not be measured; it must be a regular file.", input_path.shown,
                       exit_input_failed);
    }
    // A converted file given again would come out as noise, as loud as a sample can be.
    std::uint8_t head[wav_signature_size];
    const auto head_length = static_cast<std::size_t>(std::min<std::uint64_t>(input.length, wav_signature_size));
    if (!read_input_beginning(input, head, head_length)) {
        close_input(input);
        return failure("Error: %s could not read.", input_path.shown, exit_input_failed, input.error);
    }
    if (begins_as_wave(head, head_length)) {
        close_input(input);
        return failure("Error: %s is already a WAVE file; its samples are not raw.", input_path.shown,
                       exit_input_failed);
    }
    if (input.length > max_input_length) {
        close_input(input);
        return {exit_input_failed,
                format_message("Error: %s is too large for a WAVE file (%s bytes; at most %s).",
                               {input_path.shown, std::to_string(input.length), std::to_string(max_input_length)}),
                0, 0};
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
        return failure("Error: %s is the input file; it would be overwritten.", output_path.shown, exit_input_failed);
    case OutputCheck::is_standard_output:
        return failure("Error: %s is the standard output, which carries the size report.", output_path.shown,
                       exit_input_failed);
    case OutputCheck::not_a_wave:
        return failure("Error: %s exists and is not a WAVE file; it was left as it is.", output_path.shown,
                       exit_input_failed);
    case OutputCheck::foreign_link:
        return failure("Error: %s is another user's symbolic link in a sticky folder; it was not followed.",
                       output_path.shown, exit_input_failed);
    case OutputCheck::uncheckable:
        return failure_because("Error: %s could not be checked (nothing was written): %s.", output_path.shown,
                               target.error, exit_input_failed);
    }

    const auto sample_count = static_cast<std::uint32_t>(input.length / 2);
    const std::uint64_t data_length = wav_data_length(sample_count);
    OutputFile output;
    OutputStep step = create_output(target, wav_header_size + data_length, output);
    StreamResult streamed = StreamResult::ok;
    if (step == OutputStep::done) {
        if (progress != nullptr) {
            progress_start(*progress, std::uint64_t{sample_count} * 2);
        }
        streamed = stream_samples(input, output, build_wav_header(static_cast<std::uint32_t>(data_length)),
                                  sample_count, block, progress);
        if (progress != nullptr) {
            progress_end(*progress);
        }
    }
    close_input(input);
    if (streamed != StreamResult::ok) {
        discard_output(output);
        return streamed == StreamResult::read_failed
                   ? failure("Error: %s could not read.", input_path.shown, exit_input_failed, input.error)
                   : failure_because("Error: %s could not write: %s.", output_path.shown, output.error,
                                     exit_output_failed);
    }
    if (step == OutputStep::done) {
        step = commit_output(output);
    }
    switch (step) {
    case OutputStep::done:
        break;
    case OutputStep::failed:
        return failure_because("Error: %s could not write: %s.", output_path.shown, output.error, exit_output_failed);
    case OutputStep::changed:
        return failure("Error: %s changed while it was being written; it was left as it is.", output_path.shown,
                       exit_input_failed);
    }
    return {exit_converted, {}, 0, input.length};
}
