// The 44-byte header of a PCM WAVE file: two channels of 16-bit samples at 8000 Hz.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t wav_header_size = 44;

inline constexpr std::uint16_t wav_channel_count = 2;
inline constexpr std::uint32_t wav_sample_rate = 8000;
inline constexpr std::uint16_t wav_bits_per_sample = 16;

// Bytes one sample frame takes: one 16-bit sample for each channel.
inline constexpr std::uint16_t wav_block_align = wav_channel_count * wav_bits_per_sample / 8;

// The RIFF size field is 32 bits and counts the data plus the 36 header bytes after it.
inline constexpr std::uint64_t wav_max_data_length = UINT32_MAX - (wav_header_size - 8);

struct WavHeader {
    std::array<std::uint8_t, wav_header_size> bytes;
};

// Returns the header for a data chunk of `data_length` bytes, laid out little-endian on any
// host. `data_length` must not exceed `wav_max_data_length`.
WavHeader build_wav_header(std::uint32_t data_length);

// Returns the data chunk length that holds `sample_count` 16-bit samples as whole frames:
// an odd count is completed by one zero sample.
constexpr std::uint64_t wav_data_length(std::uint64_t sample_count)
{
    const std::uint64_t frames = sample_count / wav_channel_count + sample_count % wav_channel_count;
    return frames * wav_block_align;
}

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
