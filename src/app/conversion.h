// One conversion, from an input path to an output path: every check, the samples, and the
// output put in place. It prints nothing; it returns what happened for its caller to show, so
// that one run can convert one file or many.
#pragma once

#include "core/command_line.h"
#include "core/messages.h"
#include "os/os.h"
#include "core/progress.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// How one conversion ended.
struct ConversionResult {
    int status = exit_converted;
    std::string message{};          // on failure, "Error: ..." as printed, with no line break
    SystemError reason = 0;         // on failure, the system's cause where one is known
    std::uint64_t input_length = 0; // on success, the bytes the size report gives
    bool skipped = false;           // with `no_clobber`, the output existed and was left as it is
    bool up_to_date = false;        // with `update`, skipped: the output is this input's, converted already
    bool removed = false;           // with `remove_input`, the input is gone, its output in place
    bool kept_input = false;        // with `remove_input`, a failure: the output is in place, the input was kept
    std::optional<FileTime> input_time{}; // the input's modification time, where it is a file that was opened
};

// The buffer's size. Measured on ext4 and tmpfs, 256 KiB blocks were as fast as 512 KiB and a
// few percent faster than 1 MiB (a smaller buffer stays in the processor's cache from the read
// to the write); 2 and 4 MiB were slower still. The memory a conversion touches is the same for
// every input larger than a block.
inline constexpr std::size_t conversion_block_bytes = std::size_t{1} << 18;

// The buffer that conversions stream their samples through. Each page of it first touched
// costs the process a fault, which costs more than a read and a write of the page's size: a
// short input is converted through as little of the buffer as it needs, in windows that grow,
// and `first_window` remembers, for the next conversion through it, the window that the
// measured inputs so far would have been converted in at once (a power of two, 0 at first).
// It comes first, in the page that the header is written to, so that it costs no page of its own.
struct alignas(4096) ConversionBlock {
    std::size_t first_window = 0;
    alignas(64) std::uint8_t bytes[conversion_block_bytes];
};

// How one conversion is asked for, beyond its two paths.
struct ConversionOptions {
    // Whether the user gave the output path: a stream needs one, having no name to make one
    // from, and an output named after its input is only ever a regular file.
    bool output_named = true;
    // --no-clobber: an output that exists, or that appears before the new one is in place, is
    // left as it is and the input skipped.
    bool no_clobber = false;
    // Where given, the held folder that the output path was made in (output_path_in), from
    // which the output is reached.
    const OutputFolder* output_folder = nullptr;
    // Where given (a tree's file), the held folder that the input is opened in, by its name
    // there, rather than by its path.
    const OutputFolder* input_folder = nullptr;
    NativeString input_name{};
    // The output takes its input's times (--no-preserve-time: it is dated now).
    bool keep_times = true;
    // -u, --update: an output that is a WAVE file of this input's length and time is left as
    // it is and the input skipped.
    bool update = false;
    // --verify: the output is read back and compared with the input decoded again before it
    // is put in place.
    bool verify = false;
    // --rm: the input is removed once its output is verified, in place and on the device.
    bool remove_input = false;
    // Where given (a batch), called with `commit_context` once the output is written (and
    // verified), right before it is put in place, with the input's length and modification
    // time: what is to be said of the output once it is in place is made then, while there is
    // memory, and a run that is ending keeps the thread there.
    void (*before_commit)(void* context, std::uint64_t input_length, std::optional<FileTime> modified) = nullptr;
    void* commit_context = nullptr;
};

// The settings of each conversion of a run of `options`: to the output that the user named
// (`output_named`), or to one named after its input, made in `output_folder` where given.
ConversionOptions conversion_options(const RunOptions& options, bool output_named,
                                     const OutputFolder* output_folder = nullptr);

// Converts the raw samples at `input_path` into a WAVE file at `output_path`, streaming
// through `block` and telling `progress`, if given, how far it is; the earlier output, if any,
// is replaced only by a complete new file. Either path may be "-", a standard stream.
ConversionResult convert_file(const Path& input_path, const Path& output_path, ConversionBlock& block,
                              Progress* progress = nullptr, const ConversionOptions& options = {});
