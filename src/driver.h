// The command-line driver: main converts the input path to the output path in one run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

// What a run tells its caller through the exit status.
enum ExitStatus : int {
    exit_converted = 0,
    exit_input_failed = 1,   // the input is missing, unreadable, unsuitable, or ended early
    exit_output_failed = -1, // the output could not be created, written or closed
};

// Returns the length of a freshly opened binary stream, from its end position and in 64 bits
// on every host, and leaves the stream at its start; nothing if the stream cannot seek.
std::optional<std::uint64_t> measure_stream_length(std::FILE* stream);
