#include "app/conversion.h"

#include "app/run_outputs.h"
#include "core/sample_conversion.h"
#include "core/wav_header.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

namespace {

// Largest input that still fits a RIFF WAVE file: the largest data chunk of whole frames, plus
// a stray last byte, which is not copied. An input beyond it is written as RF64: a measured one
// from the start, a streamed one into a file once it has ended.
constexpr std::uint64_t max_input_length = (wav_max_data_length / wav_block_align) * wav_block_align + 1;
static_assert(wav_data_length(max_input_length / 2) <= wav_max_data_length);
static_assert(wav_data_length((max_input_length + 1) / 2) > wav_max_data_length);

static_assert(conversion_block_bytes % wav_block_align == 0 && conversion_block_bytes > rf64_header_size);
static_assert(rf64_header_size % wav_block_align == 0 && wav_header_size % wav_block_align == 0);

enum class StreamResult { ok, read_failed, write_failed };

constexpr std::size_t first_conversion_window = std::size_t{1} << 14;
static_assert(first_conversion_window > rf64_header_size && first_conversion_window % wav_block_align == 0);

// The most that a measured input's conversion writes at once at `offset` in its output: 16 KiB
// or the block's `first_window` at first, then as much as all before it, up to a block. Every
// write but the last starts at a multiple of its length, and from the first whole block on at
// a multiple of the block: the page cache then holds the output in aligned pieces, the header
// riding at the front of the first. One run on a 64 KiB input touches 9 pages of the buffer, not
// 17; a batch of such inputs converts each after the first in one read and one write.
std::size_t conversion_window(std::uint64_t offset, std::size_t first_window)
{
    const std::uint64_t wanted = std::max<std::uint64_t>({first_conversion_window, offset, first_window});
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, conversion_block_bytes));
}

// Writes the header, the converted samples and, for an odd count, one zero sample to complete
// the last frame. Stops at the first read that falls short or write that fails.
StreamResult stream_samples(InputFile& input, OutputFile& output, const WavHeader& header, std::uint64_t sample_count,
                            ConversionBlock& buffer, Progress* progress)
{
    std::uint8_t* const block = buffer.bytes;
    const std::uint64_t data_length = wav_data_length(sample_count);
    const std::uint64_t output_length = header.size + data_length;
    std::uint64_t output_left = output_length;
    std::uint64_t input_left = sample_count * 2;

    std::memcpy(block, header.bytes.data(), header.size);
    std::size_t filled = header.size;
    const std::size_t first_window = buffer.first_window;
    buffer.first_window = std::max(first_window, static_cast<std::size_t>(std::bit_ceil(
                                                     std::min<std::uint64_t>(output_length, conversion_block_bytes))));
    while (output_left > 0) {
        const std::size_t window = static_cast<std::size_t>(
            std::min<std::uint64_t>(conversion_window(output_length - output_left, first_window), output_left));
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
// header's place, before the output was made. Counts in `input_read` the bytes read.
StreamResult stream_to_end(InputFile& input, OutputFile& output, ConversionBlock& buffer, std::size_t first_got,
                           std::uint64_t& input_read, Progress* progress)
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
        if (progress != nullptr) {
            progress_advance(*progress, input_read);
        }
        if (!read_input_up_to(input, block, conversion_block_bytes, got)) {
            return StreamResult::read_failed;
        }
    }
}

// Writes the real sizes into the streaming header at the output's start, once the data's
// length is known and fits it.
bool write_final_sizes(OutputFile& output, std::uint64_t data_length)
{
    const WavHeader header = build_wav_header(data_length);
    return rewrite_output(output, 0, header.bytes.data(), header.size);
}

// Makes a complete streamed output whose `data_length` bytes of samples outgrew the 44-byte
// header into the RF64 file that a measured input of that length gives: the samples move up
// once, from the last piece to the first, to make room for the longer header, which goes in
// last. Pieces end where the output's blocks do, so that most writes are whole aligned blocks.
// A move that fails leaves an output that the caller discards.
bool grow_into_rf64(OutputFile& output, std::uint64_t data_length, ConversionBlock& buffer)
{
    std::uint8_t* const block = buffer.bytes;
    std::uint64_t left = data_length; // the samples still to move, counted from their start
    while (left > 0) {
        const std::uint64_t end = rf64_header_size + left; // where the moved piece ends
        const std::uint64_t after_boundary = end % conversion_block_bytes;
        const std::size_t piece = static_cast<std::size_t>(
            std::min<std::uint64_t>(after_boundary == 0 ? conversion_block_bytes : after_boundary, left));
        left -= piece;
        if (!read_output_back(output, wav_header_size + left, block, piece) ||
            !rewrite_output(output, rf64_header_size + left, block, piece)) {
            return false;
        }
    }
    const WavHeader header = build_wav_header(data_length);
    return rewrite_output(output, 0, header.bytes.data(), header.size);
}

// What the steps of one conversion share: how its messages name the two files, and the block.
struct Conversion {
    bool from_standard_input;
    bool to_standard_output;
    std::string input_name;
    std::string output_name;
    ConversionBlock& block;
    Progress* progress;
    const ConversionOptions& options;
    std::size_t first_got; // a stream's first bytes, read into the block behind the header's place
};

bool is_standard_stream(const Path& path)
{
    // Not `shown`: on Windows another character may turn into '-' in the ANSI code page.
    return path.native == NativeString(1, '-');
}

bool failed(const ConversionResult& result)
{
    return result.status != exit_converted;
}

// How the run ends as `outcome` says for the file shown as `name`; `error` is the system's
// reason, kept or shown as the outcome uses it.
ConversionResult ending(const Outcome& outcome, const std::string& name, SystemError error)
{
    const SystemError reason = outcome.reason == ReasonUse::none ? 0 : error;
    const std::string reason_text = outcome.reason == ReasonUse::in_text ? describe_error(error) : std::string();
    return {.status = outcome.status, .message = outcome_message(outcome, name, reason_text), .reason = reason};
}

// A status is never a reason: the outcome holds the status, and one given here is a slip.
ConversionResult ending(const Outcome& outcome, const std::string& name, ExitStatus status) = delete;

// An output that exists already, left alone at the user's wish (--no-clobber, --update).
ConversionResult skipped(const InputFile& input, bool up_to_date = false)
{
    ConversionResult result{.input_length = input.streamed ? 0 : input.length};
    result.skipped = true;
    result.up_to_date = up_to_date;
    return result;
}

// The input's modification time, as its output and its --json line take it: a file's, not a
// stream's.
std::optional<FileTime> input_time_of(const InputFile& input)
{
    return input.handle != -1 && !input.streamed ? std::optional<FileTime>(input.times.modified) : std::nullopt;
}

// The input of one conversion, closed on the way out of whichever step ends it.
struct HeldInput {
    InputFile file;

    HeldInput() = default;
    HeldInput(const HeldInput&) = delete;
    HeldInput& operator=(const HeldInput&) = delete;
    ~HeldInput() { close_input(file); }
};

// An output created for the run: discarded on the way out of any step that ends the run before
// its commit, which settles it either way. The standard output is never held: it is written
// directly and left as it is.
struct HeldOutput {
    OutputFile file;
    bool unsettled = false;

    HeldOutput() = default;
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;
    ~HeldOutput()
    {
        if (unsettled) {
            discard_output(file);
        }
    }
};

// Opens the input and checks it can be converted, before anything of the output is made, so that
// a refused run leaves an existing output untouched.
ConversionResult open_and_check_input(const Path& input_path, Conversion& run, InputFile& input)
{
    const ConversionOptions& options = run.options;
    const InputOpening opening = run.from_standard_input         ? open_standard_input(input)
                                 : options.input_folder != nullptr ? open_input_in(*options.input_folder, options.input_name,
                                                                                   options.remove_input, input)
                                                                   : open_input(input_path, input);
    if (opening == InputOpening::unreadable && is_lack_of_resources(input.error)) {
        return ending(input_unopenable, run.input_name, input.error); // not the input's fault
    }
    if (opening != InputOpening::opened) {
        return ending(input_refusal(opening), run.input_name, input.error);
    }
    // A converted file given again would come out as noise, as loud as a sample can be. A
    // stream is looked at in its first bytes, read before anything of the output is made.
    if (input.streamed && run.options.output_named) {
        std::uint8_t* const first = run.block.bytes + wav_header_size;
        if (!read_input_up_to(input, first, first_stream_read, run.first_got)) {
            return ending(input_unread, run.input_name, input.error);
        }
        if (begins_as_wave(first, run.first_got)) {
            return ending(input_already_wave, run.input_name, 0);
        }
    } else if (!input.streamed) {
        std::uint8_t head[wav_signature_size];
        const auto head_length = static_cast<std::size_t>(std::min<std::uint64_t>(input.length, wav_signature_size));
        if (!read_input_beginning(input, head, head_length)) {
            return ending(input_unread, run.input_name, input.error);
        }
        if (begins_as_wave(head, head_length)) {
            return ending(input_already_wave, run.input_name, 0);
        }
    }
    if (!run.options.output_named && (run.from_standard_input || input.streamed || is_standard_input(input))) {
        return ending(input_without_name, run.input_name, 0);
    }
    return {};
}

// Completes a streamed output's header once the input has ended: its real sizes where they fit
// it, else RF64. An output that cannot be written again keeps "until the end", and so does a
// standard output past the RIFF limit: it is written directly, with no earlier file to fall back
// on, so a move cut short there would leave neither form.
bool complete_stream_header(OutputFile& output, std::uint64_t input_read, const Conversion& run)
{
    if (!output_is_rewritable(output)) {
        return true;
    }
    const std::uint64_t data_length = wav_data_length(input_read / 2);
    if (input_read <= max_input_length) {
        return write_final_sizes(output, data_length);
    }
    return run.to_standard_output || grow_into_rf64(output, data_length, run.block);
}

// Writes the header and the samples; the output is neither committed nor discarded here.
ConversionResult write_samples(InputFile& input, OutputFile& output, Conversion& run)
{
    std::uint64_t input_read = 0;
    StreamResult streamed = StreamResult::ok;
    if (input.streamed) {
        if (run.progress != nullptr) {
            progress_start_stream(*run.progress);
        }
        streamed = stream_to_end(input, output, run.block, run.first_got, input_read, run.progress);
        if (run.progress != nullptr) {
            progress_end(*run.progress);
        }
        if (streamed == StreamResult::ok && !complete_stream_header(output, input_read, run)) {
            streamed = StreamResult::write_failed;
        }
    } else {
        const std::uint64_t sample_count = input.length / 2;
        if (run.progress != nullptr) {
            progress_start(*run.progress, sample_count * 2);
        }
        streamed = stream_samples(input, output, build_wav_header(wav_data_length(sample_count)), sample_count,
                                  run.block, run.progress);
        if (run.progress != nullptr) {
            progress_end(*run.progress);
        }
        input_read = input.length;
    }
    switch (streamed) {
    case StreamResult::ok:
        break;
    case StreamResult::read_failed:
        return ending(input_unread, run.input_name, input.error);
    case StreamResult::write_failed:
        return ending(output_unwritten, run.output_name, output.error);
    }
    return {.input_length = input_read};
}

// Writes to the standard output, which is checked first and never committed or discarded.
ConversionResult convert_to_standard_output(InputFile& input, Conversion& run)
{
    OutputFile output;
    const StandardOutputOpening opening = open_standard_output(input, output);
    if (opening != StandardOutputOpening::opened) {
        return ending(standard_output_refusal(opening), run.output_name, output.error);
    }
    return write_samples(input, output, run);
}

// Whether --no-clobber leaves what is at the target as it is: anything but an empty file, which
// is what an interrupted run written in place leaves behind, and an output of this same batch,
// which is a collision, not an earlier run's work.
bool is_kept_output(const OutputTarget& target)
{
    if (target.kind == OutputKind::absent || (target.kind == OutputKind::regular_file && !target.holds_data)) {
        return false;
    }
    const std::unique_lock<std::mutex> names = hold_output_names();
    return run_output_at(target.device, target.index) == RunOutput::none;
}

// The WAVE header that a measured input of `length` bytes gives.
WavHeader header_for(std::uint64_t length)
{
    return build_wav_header(wav_data_length(length / 2));
}

// Whether --update leaves the earlier output at the target as it is: a WAVE file of the length
// this input gives, beginning with the header it gives, and carrying its modification time.
bool is_up_to_date(const OutputTarget& target, const InputFile& input)
{
    if (input.streamed || target.kind != OutputKind::regular_file || target.existing < 0) {
        return false;
    }
    const WavHeader header = header_for(input.length);
    std::array<std::uint8_t, sizeof header.bytes> found{};
    return target.length == wav_file_length(input.length) &&
           carries_time(target.modified, input.times.modified) &&
           read_existing_output(target, found.data(), header.size) &&
           std::equal(found.begin(), found.begin() + header.size, header.bytes.begin());
}

// Reads the output back, past the system's cache where it allows that, and compares it with
// the input read and converted again (--verify): the block holds one half of each.
ConversionResult verify_output(InputFile& input, OutputFile& output, Conversion& run)
{
    if (!sync_output(output)) {
        return ending(output_unwritten, run.output_name, output.error);
    }
    constexpr std::size_t half = conversion_block_bytes / 2;
    static_assert(half % wav_block_align == 0 && half >= rf64_header_size);
    std::uint8_t* const expected = run.block.bytes;
    std::uint8_t* const found = run.block.bytes + half;
    const WavHeader header = header_for(input.length);
    const std::uint64_t input_end = input.length / 2 * 2;
    const std::uint64_t output_end = wav_file_length(input.length);
    for (std::uint64_t at = 0; at < output_end;) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(half, output_end - at));
        std::size_t filled = 0;
        if (at == 0) {
            std::memcpy(expected, header.bytes.data(), header.size);
            filled = header.size;
        }
        const std::uint64_t input_at = at + filled - header.size;
        const auto samples = static_cast<std::size_t>(
            std::min<std::uint64_t>(piece - filled, input_at < input_end ? input_end - input_at : 0));
        if (!read_input_at(input, input_at, expected + filled, samples)) {
            return ending(input_unread, run.input_name, input.error);
        }
        convert_block(expected + filled, samples / 2);
        std::memset(expected + filled + samples, 0, piece - filled - samples); // the silent last sample
        if (!read_output_back(output, at, found, piece)) {
            return ending(output_unreadable, run.output_name, output.error);
        }
        if (at == 0 && output.in_place) {
            // Its tag is written at the commit; until then the file holds zeros there.
            std::memcpy(found, output.held_back.data(), held_back_count(0, output.written));
        }
        if (std::memcmp(expected, found, piece) != 0) {
            return ending(output_differs, run.output_name, 0);
        }
        at += piece;
    }
    return {};
}

// Removes the input whose output is committed (--rm), once it is on the device and the input
// is as it was read.
ConversionResult remove_converted_input(InputFile& input, const OutputFile& output, Conversion& run,
                                        ConversionResult written)
{
    SystemError error = output.error;
    InputRemoval removal = InputRemoval::failed;
    if (output.durable) {
        error = 0;
        removal = remove_input(input, error);
    }
    if (removal == InputRemoval::removed) {
        written.removed = true;
        return written;
    }
    ConversionResult kept = !output.durable ? ending(output_not_durable, run.input_name, error)
                            : removal == InputRemoval::changed ? ending(input_changed_meanwhile, run.input_name, 0)
                                                               : ending(input_unremovable, run.input_name, error);
    kept.input_length = written.input_length;
    kept.kept_input = true;
    return kept;
}

// Checks the output path, creates the output, writes it and puts it in place.
ConversionResult convert_to_file(InputFile& input, const Path& output_path, Conversion& run)
{
    OutputTarget target;
    const OutputCheck check =
        check_output(output_path, input, target, run.options.output_folder, !run.options.output_named);
    if (check != OutputCheck::usable && run.options.no_clobber && stands_at_output(check)) {
        return skipped(input); // whatever stands there is left alone, as during the run
    }
    if (check != OutputCheck::usable) {
        // The report would be written into the input, which the message names.
        const std::string& named = check == OutputCheck::report_into_input ? run.input_name : run.output_name;
        return ending(output_refusal(check), named, target.error);
    }
    if (run.options.no_clobber && is_kept_output(target)) {
        release_output_target(target);
        return skipped(input);
    }
    if (run.options.update && is_up_to_date(target, input) && is_kept_output(target)) {
        release_output_target(target);
        return skipped(input, true);
    }
    // Where nothing was, nothing that appears meanwhile is replaced either.
    target.keep_existing = run.options.no_clobber && target.kind == OutputKind::absent;
    const std::uint64_t planned_length = input.streamed ? wav_header_size : wav_file_length(input.length);
    HeldOutput output;
    const OutputStep created = create_output(target, planned_length, output.file);
    if (created != OutputStep::done) {
        return ending(output_step_failure(created), run.output_name, output.file.error);
    }
    output.unsettled = true;
    const ConversionResult written = write_samples(input, output.file, run);
    if (failed(written)) {
        return written;
    }
    // A stream cannot be read again: its output is neither verified nor its input removed.
    const bool removes = run.options.remove_input && !input.streamed && !run.from_standard_input;
    if (run.options.verify && !input.streamed) {
        if (const ConversionResult verified = verify_output(input, output.file, run); failed(verified)) {
            return verified;
        }
    }
    output.file.keeps_times = run.options.keep_times && !input.streamed;
    output.file.times = input.times;
    output.file.durable = removes;
    if (run.options.before_commit != nullptr) {
        run.options.before_commit(run.options.commit_context, written.input_length, input_time_of(input));
    }
    output.unsettled = false;
    const OutputStep committed = commit_output(output.file);
    if (committed == OutputStep::kept) {
        return skipped(input);
    }
    if (committed != OutputStep::done) {
        return ending(output_step_failure(committed), run.output_name, output.file.error);
    }
    return removes ? remove_converted_input(input, output.file, run, written) : written;
}

} // namespace

ConversionOptions conversion_options(const RunOptions& options, bool output_named, const OutputFolder* output_folder)
{
    ConversionOptions conversion;
    conversion.output_named = output_named;
    conversion.no_clobber = options.no_clobber;
    conversion.output_folder = output_folder;
    conversion.keep_times = options.keep_times;
    conversion.update = options.update;
    conversion.verify = options.verify;
    conversion.remove_input = options.remove_inputs;
    return conversion;
}

ConversionResult convert_file(const Path& input_path, const Path& output_path, ConversionBlock& block,
                              Progress* progress, const ConversionOptions& options)
{
    const bool from_standard_input = is_standard_stream(input_path);
    const bool to_standard_output = is_standard_stream(output_path);
    Conversion run{from_standard_input,
                   to_standard_output,
                   from_standard_input ? "standard input" : input_path.shown,
                   to_standard_output ? "standard output" : output_path.shown,
                   block,
                   progress,
                   options,
                   0};

    HeldInput input;
    ConversionResult result = open_and_check_input(input_path, run, input.file);
    if (!failed(result)) {
        result = run.to_standard_output ? convert_to_standard_output(input.file, run)
                                        : convert_to_file(input.file, output_path, run);
    }
    result.input_time = input_time_of(input.file);
    return result;
}
