#include "conversion.h"

#include "sample_conversion.h"
#include "wav_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Largest input that still fits a RIFF WAVE file: the largest data chunk of whole frames, plus
// a stray last byte, which is not copied. A measured input beyond it is written as RF64; a
// streamed one, whose header goes out before its length is known, cannot pass it.
constexpr std::uint64_t max_input_length = (wav_max_data_length / wav_block_align) * wav_block_align + 1;
static_assert(wav_data_length(max_input_length / 2) <= wav_max_data_length);
static_assert(wav_data_length((max_input_length + 1) / 2) > wav_max_data_length);

static_assert(conversion_block_bytes % wav_block_align == 0 && conversion_block_bytes > rf64_header_size);
static_assert(rf64_header_size % wav_block_align == 0 && wav_header_size % wav_block_align == 0);

enum class StreamResult { ok, read_failed, write_failed, too_long };

// Writes the header, the converted samples and, for an odd count, one zero sample to complete
// the last frame. Stops at the first read that falls short or write that fails.
StreamResult stream_samples(InputFile& input, OutputFile& output, const WavHeader& header, std::uint64_t sample_count,
                            ConversionBlock& buffer, Progress* progress)
{
    std::uint8_t* const block = buffer.bytes;
    const std::uint64_t data_length = wav_data_length(sample_count);
    std::uint64_t output_left = header.size + data_length;
    std::uint64_t input_left = sample_count * 2;

    std::memcpy(block, header.bytes.data(), header.size);
    std::size_t filled = header.size;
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
            progress_advance(*progress, sample_count * 2 - input_left);
        }
    }
    return StreamResult::ok;
}

// The space for a stream's first read, behind its 44-byte header in the first block.
constexpr std::size_t first_stream_read = conversion_block_bytes - wav_header_size;

// Like stream_samples, for an input whose length is learnt only at its end: whole blocks as
// they fill, then the rest. The first `first_got` bytes were read into the block, behind the
// header's place, before the output was made. Counts in `input_read` the bytes read, and stops
// once they pass `most_input`.
StreamResult stream_to_end(InputFile& input, OutputFile& output, std::uint64_t most_input, ConversionBlock& buffer,
                           std::size_t first_got, std::uint64_t& input_read)
{
    std::uint8_t* const block = buffer.bytes;
    const WavHeader header = build_streaming_wav_header();
    static_assert(sizeof header.bytes >= wav_header_size);
    std::memcpy(block, header.bytes.data(), wav_header_size);
    std::size_t filled = wav_header_size;
    std::uint64_t sample_count = 0;
    std::size_t got = first_got;
    for (;;) {
        // Every read but the last fills the block, whose free space is always even: a stray
        // byte can only come at the end.
        const std::size_t space = conversion_block_bytes - filled;
        input_read += got;
        if (input_read > most_input) {
            return StreamResult::too_long;
        }
        const std::size_t sample_bytes = got / 2 * 2;
        convert_block(block + filled, sample_bytes / 2);
        filled += sample_bytes;
        sample_count += sample_bytes / 2;
        if (got < space) {
            if (sample_count % 2 != 0) {
                std::memset(block + filled, 0, 2); // the silent sample that ends an odd count
                filled += 2;
            }
            return filled == 0 || write_output(output, block, filled) ? StreamResult::ok : StreamResult::write_failed;
        }
        if (!write_output(output, block, filled)) {
            return StreamResult::write_failed;
        }
        filled = 0;
        if (!read_input_up_to(input, block, conversion_block_bytes, got)) {
            return StreamResult::read_failed;
        }
    }
}

// Writes the real sizes into the streaming header at the output's start, once the data's
// length is known. The tag before them is left alone: an output written in place gets it last.
bool write_final_sizes(OutputFile& output, std::uint64_t input_read)
{
    const WavHeader header = build_wav_header(wav_data_length(input_read / 2));
    constexpr std::size_t tag_size = 4;
    return rewrite_output(output, tag_size, header.bytes.data() + tag_size, header.size - tag_size);
}

bool is_standard_stream(const Path& path)
{
    // Not `shown`: on Windows another character may turn into '-' in the ANSI code page.
    return path.native == NativeString(1, '-');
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
                              Progress* progress, bool output_named)
{
    const bool from_standard_input = is_standard_stream(input_path);
    const bool to_standard_output = is_standard_stream(output_path);
    const std::string input_name = from_standard_input ? "standard input" : input_path.shown;
    const std::string output_name = to_standard_output ? "standard output" : output_path.shown;

    // Everything that can refuse the run is checked before the output is created, so that a
    // refused run leaves an existing output untouched.
    InputFile input;
    switch (from_standard_input ? open_standard_input(input) : open_input(input_path, input)) {
    case InputOpening::opened:
        break;
    case InputOpening::unreadable:
        return failure("Error: %s could not read.", input_name, exit_input_failed, input.error);
    case InputOpening::directory:
        return failure("Error: %s is a directory, not a sample file.", input_name, exit_input_failed);
    case InputOpening::not_seekable:
        return failure("Error: %s could not be measured; it must be a regular file.", input_name, exit_input_failed);
    case InputOpening::terminal:
        return failure("Error: %s is a terminal; the samples must come from a file or a pipe.", input_name,
                       exit_input_failed);
    case InputOpening::foreign_link:
        return failure("Error: %s leads through another user's symbolic link in a sticky folder; it was not followed.",
                       input_name, exit_input_failed);
    }
    // A converted file given again would come out as noise, as loud as a sample can be. A
    // stream is looked at in its first bytes, read before anything of the output is made.
    std::size_t first_got = 0;
    if (input.streamed && output_named) {
        if (!read_input_up_to(input, block.bytes + wav_header_size, first_stream_read, first_got)) {
            close_input(input);
            return failure("Error: %s could not read.", input_name, exit_input_failed, input.error);
        }
        if (first_got >= wav_signature_size && begins_as_wave(block.bytes + wav_header_size, wav_signature_size)) {
            close_input(input);
            return failure("Error: %s is already a WAVE file; its samples are not raw.", input_name,
                           exit_input_failed);
        }
    } else if (!input.streamed) {
        std::uint8_t head[wav_signature_size];
        const auto head_length = static_cast<std::size_t>(std::min<std::uint64_t>(input.length, wav_signature_size));
        if (!read_input_beginning(input, head, head_length)) {
            close_input(input);
            return failure("Error: %s could not read.", input_name, exit_input_failed, input.error);
        }
        if (begins_as_wave(head, head_length)) {
            close_input(input);
            return failure("Error: %s is already a WAVE file; its samples are not raw.", input_name,
                           exit_input_failed);
        }
    }
    if (!output_named && (from_standard_input || input.streamed || is_standard_input(input))) {
        close_input(input);
        return failure("Error: %s has no file name to name the output after; give OUTPUT (- for standard output).",
                       input_name, exit_input_failed);
    }

    OutputFile output;
    OutputStep step = OutputStep::done;
    if (to_standard_output) {
        switch (open_standard_output(input, output)) {
        case StandardOutputOpening::opened:
            break;
        case StandardOutputOpening::terminal:
            close_input(input);
            return failure("Error: %s is a terminal; the audio must go to a file or a pipe.", output_name,
                           exit_input_failed);
        case StandardOutputOpening::is_input:
            close_input(input);
            return failure("Error: %s is the input file; it would be overwritten.", output_name, exit_input_failed);
        case StandardOutputOpening::failed:
            close_input(input);
            return failure_because("Error: %s could not be checked (nothing was written): %s.", output_name,
                                   output.error, exit_input_failed);
        }
    } else {
        OutputTarget target;
        const OutputCheck check = check_output(output_path, input, target, !output_named);
        if (check != OutputCheck::usable) {
            close_input(input);
        }
        switch (check) {
        case OutputCheck::usable:
            break;
        case OutputCheck::is_input:
            return failure("Error: %s is the input file; it would be overwritten.", output_name, exit_input_failed);
        case OutputCheck::is_standard_output:
            return failure("Error: %s is the standard output, which carries the size report.", output_name,
                           exit_input_failed);
        case OutputCheck::not_a_wave:
            return failure("Error: %s exists and is not a WAVE file; it was left as it is.", output_name,
                           exit_input_failed);
        case OutputCheck::foreign_link:
            return failure("Error: %s is another user's symbolic link in a sticky folder; it was not followed.",
                           output_name, exit_input_failed);
        case OutputCheck::untrusted_link:
            return failure("Error: %s leads through another user's symbolic link in a folder that others may write; "
                           "it was not followed.",
                           output_name, exit_input_failed);
        case OutputCheck::dangling_link:
            return failure("Error: %s is a symbolic link to a file that does not exist; nothing was created through it.",
                           output_name, exit_input_failed);
        case OutputCheck::misleading_link:
            return failure("Error: %s is a link that leads elsewhere than its text says; it was not followed.",
                           output_name, exit_input_failed);
        case OutputCheck::block_device:
            return failure("Error: %s is a block device, which sm2wav does not write; nothing was written.",
                           output_name, exit_input_failed);
        case OutputCheck::planted_file:
            return failure("Error: %s belongs to another user in a sticky folder; it was left as it is.", output_name,
                           exit_input_failed);
        case OutputCheck::foreign_output:
            return failure("Error: %s belongs to another user, who does not own the input; it was left as it is.",
                           output_name, exit_input_failed);
        case OutputCheck::foreign_fifo:
            return failure("Error: %s is another user's FIFO in a folder that others may write; it was left as it is.",
                           output_name, exit_input_failed);
        case OutputCheck::other_device:
            return failure("Error: %s is a device that sm2wav does not write (it writes the null, zero and full "
                           "devices and terminals); nothing was written.",
                           output_name, exit_input_failed);
        case OutputCheck::not_a_file:
            return failure("Error: %s is a FIFO or a device; an output named after its input is written only to a "
                           "file, and it was left as it is.",
                           output_name, exit_input_failed);
        case OutputCheck::report_into_input:
            return failure(report_into_input_message, input_name, exit_input_failed);
        case OutputCheck::uncheckable:
            return failure_because("Error: %s could not be checked (nothing was written): %s.", output_name,
                                   target.error, exit_input_failed);
        }
        const std::uint64_t planned_length =
            input.streamed ? wav_header_size
                           : build_wav_header(wav_data_length(input.length / 2)).size + wav_data_length(input.length / 2);
        step = create_output(target, planned_length, output);
    }

    // A streamed input's sizes are written at the end where the output can take them; anywhere
    // else its header says "until the end" and the stream may run on.
    // A file of our own is refused past the 32-bit limit, which its header cannot tell; the
    // standard output keeps what it was given, so there the header says "until the end" instead.
    const bool sizes_at_end = input.streamed && step == OutputStep::done && output_is_rewritable(output);
    const bool limited = sizes_at_end && !to_standard_output;
    std::uint64_t input_read = 0;
    StreamResult streamed = StreamResult::ok;
    if (step == OutputStep::done) {
        if (input.streamed) {
            streamed = stream_to_end(input, output, limited ? max_input_length : UINT64_MAX, block, first_got,
                                     input_read);
            if (streamed == StreamResult::ok && sizes_at_end && input_read <= max_input_length &&
                !write_final_sizes(output, input_read)) {
                streamed = StreamResult::write_failed;
            }
        } else {
            const std::uint64_t sample_count = input.length / 2;
            if (progress != nullptr) {
                progress_start(*progress, sample_count * 2);
            }
            streamed = stream_samples(input, output, build_wav_header(wav_data_length(sample_count)), sample_count,
                                      block, progress);
            if (progress != nullptr) {
                progress_end(*progress);
            }
            input_read = input.length;
        }
    }
    close_input(input);
    const bool written_in_place = output.in_place;
    if (streamed != StreamResult::ok && !to_standard_output) {
        const SystemError error = output.error;
        discard_output(output);
        output.error = error;
    }
    switch (streamed) {
    case StreamResult::ok:
        break;
    case StreamResult::read_failed:
        return failure("Error: %s could not read.", input_name, exit_input_failed, input.error);
    case StreamResult::write_failed:
        return failure_because("Error: %s could not write: %s.", output_name, output.error, exit_output_failed);
    case StreamResult::too_long: {
        // An output written in place had to give up what it held when the stream began.
        const std::string left = written_in_place ? output_name + ", written in place, was left empty"
                                                  : std::string("nothing was written");
        return {exit_input_failed,
                format_message("Error: %s went on past %s bytes, the most that a WAVE file whose length is not known "
                               "at its start can hold; %s.",
                               {input_name, std::to_string(max_input_length), left}),
                0, 0};
    }
    }
    if (step == OutputStep::done && !to_standard_output) {
        step = commit_output(output);
    }
    switch (step) {
    case OutputStep::done:
        break;
    case OutputStep::failed:
        return failure_because("Error: %s could not write: %s.", output_name, output.error, exit_output_failed);
    case OutputStep::changed:
        return failure("Error: %s changed while it was being written; it was left as it is.", output_name,
                       exit_input_failed);
    }
    return {exit_converted, {}, 0, input_read};
}
