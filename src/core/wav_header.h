// The header of a PCM WAVE file: two channels of 16-bit samples at 8000 Hz. The usual 44-byte
// RIFF header, or, for data too long for its 32-bit sizes, the 80-byte RF64 one.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t wav_header_size = 44;
// "RF64", a size, "WAVE", a 36-byte ds64 chunk with the 64-bit sizes, then the same fmt and data chunks.
inline constexpr std::size_t rf64_header_size = 80;

inline constexpr std::uint16_t wav_channel_count = 2;
inline constexpr std::uint32_t wav_sample_rate = 8000;
inline constexpr std::uint16_t wav_bits_per_sample = 16;

// Bytes one sample frame takes: one 16-bit sample for each channel.
inline constexpr std::uint16_t wav_block_align = wav_channel_count * wav_bits_per_sample / 8;

// The RIFF size field is 32 bits and counts the data plus the 36 header bytes after it.
inline constexpr std::uint64_t wav_max_data_length = UINT32_MAX - (wav_header_size - 8);

struct WavHeader {
    std::array<std::uint8_t, rf64_header_size> bytes; // the first `size` of them
    std::size_t size;
};

// Returns the header for a data chunk of `data_length` bytes, a whole number of frames, laid
// out little-endian on any host: RIFF up to `wav_max_data_length`, RF64 beyond.
WavHeader build_wav_header(std::uint64_t data_length);

// The 32-bit size that RIFF and data carry when the real one is unknown or kept elsewhere:
// streaming readers take it as "until the end of the file".
inline constexpr std::uint32_t wav_unknown_size = 0xFFFFFFFF;

// Returns the 44-byte header for data whose length is not known yet: both sizes unknown.
WavHeader build_streaming_wav_header();

// Returns the data chunk length that holds `sample_count` 16-bit samples as whole frames:
// an odd count is completed by one zero sample.
constexpr std::uint64_t wav_data_length(std::uint64_t sample_count)
{
    const std::uint64_t frames = sample_count / wav_channel_count + sample_count % wav_channel_count;
    return frames * wav_block_align;
}

// Returns the length of the whole WAVE file, header and data, made from an input of
// `input_length` bytes: its whole samples (a last odd byte has none) in whole frames.
std::uint64_t wav_file_length(std::uint64_t input_length);

// How many leading bytes of a file `begins_like_wave` looks at.
inline constexpr std::size_t wav_signature_size = 12;

// Whether a file that begins with `head` (its first `wav_signature_size` bytes, or all of a
// shorter file) may be replaced by a new output: an empty file, or one that starts like a
// WAVE file ("RIFF" or "RF64", a size, "WAVE"). Anything else is likely a recording.
bool may_replace_file_beginning(const std::uint8_t* head, std::size_t length);

// Whether a file whose first bytes are `head` (its first `wav_signature_size` bytes, or all of
// a shorter file) is already a WAVE file: "RIFF" or "RF64", a size, "WAVE". Raw samples begin
// so once in 2^64 recordings; a WAVE file given as input is a slip.
bool begins_as_wave(const std::uint8_t* head, std::size_t length);

// An output written in place gets its first `held_back_size` bytes, the "RIFF" or "RF64" tag,
// only when it is complete: until then it never begins like a WAVE file, so a run killed on the
// way leaves nothing that looks like a whole recording.
inline constexpr std::size_t held_back_size = 4;

// Of `count` bytes written at `offset` into an output written in place, how many, from the
// first, are held back for the commit.
constexpr std::size_t held_back_count(std::uint64_t offset, std::size_t count)
{
    return offset >= held_back_size ? 0 : std::min(count, static_cast<std::size_t>(held_back_size - offset));
}
