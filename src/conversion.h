// One conversion, from an input path to an output path: every check, the samples, and the
// output put in place. It prints nothing; it returns what happened for its caller to show, so
// that one run can convert one file or many.
#pragma once

#include "os.h"
#include "progress.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// What a run tells its caller through the exit status.
enum ExitStatus : int {
    exit_converted = 0,
    exit_input_failed = 1,   // the input or the output path was refused, or the input ended early
    exit_output_failed = -1, // the output could not be created, written, closed or put in place
};

// How one conversion ended.
struct ConversionResult {
    int status = exit_converted;
    std::string message;            // on failure, "Error: ..." as printed, with no line break
    SystemError reason = 0;         // on failure, the system's cause where one is known
    std::uint64_t input_length = 0; // on success, the bytes the size report gives
};

// Every write but the last is one whole block and starts at a multiple of the block size in
// the output file, the header riding at the front of the first: the page cache then holds the
// output in aligned pieces of one block each. Measured on ext4 and tmpfs, 256 KiB blocks were
// as fast as 512 KiB and a few percent faster than 1 MiB (a smaller buffer stays in the
// processor's cache from the read to the write); 2 and 4 MiB were slower still. The memory a
// conversion touches is the same for every input larger than a block.
inline constexpr std::size_t conversion_block_bytes = std::size_t{1} << 18;

// The buffer that one conversion streams its samples through.
struct ConversionBlock {
    alignas(4096) std::uint8_t bytes[conversion_block_bytes];
};

// Converts the raw samples at `input_path` into a WAVE file at `output_path`, streaming
// through `block` and telling `progress`, if given, how far it is; the earlier output, if any,
// is replaced only by a complete new file. Either path may be "-", a standard stream;
// `output_named` says whether the user gave the output path, which a stream needs, having no
// name to make one from.
ConversionResult convert_file(const Path& input_path, const Path& output_path, ConversionBlock& block,
                              Progress* progress = nullptr, bool output_named = true);

// The refusal of a run whose standard output is the same file as an input, which the size report
// would be appended to: for a one-file run and for --each alike.
inline constexpr const char* report_into_input_message =
    "Error: %s is also the standard output, which the size report would be written into; nothing was written.";

// Returns `format` with `values`, in turn, in place of its "%s" marks.
std::string format_message(std::string_view format, std::initializer_list<std::string_view> values);
