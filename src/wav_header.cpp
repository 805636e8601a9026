/*
 * Builds the fixed WAVE header field by field at explicit offsets, and recognises existing WAVE
 * files by their first bytes. Writing numbers byte by byte keeps the layout independent of the
 * host's byte order and of struct padding.
 */
#include "wav_header.h"

#include <cstring>

namespace {

constexpr std::uint32_t riff_chunk_header_size = 8;
constexpr std::uint32_t format_chunk_size = 16;
constexpr std::uint16_t format_tag_pcm = 1;

// The array of five holds four letters and the terminator, which is not copied.
void put_tag(std::uint8_t* at, const char (&tag)[5])
{
    std::memcpy(at, tag, 4);
}

void put_le16(std::uint8_t* at, std::uint16_t value)
{
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_le32(std::uint8_t* at, std::uint32_t value)
{
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

} // namespace

WavHeader build_wav_header(std::uint32_t data_length)
{
    // 8000 * 2 * 16 / 8 gives 32000 bytes a second.
    const std::uint32_t byte_rate = wav_sample_rate * wav_channel_count * wav_bits_per_sample / 8;
    // 64000 data bytes give 64036. Beyond wav_max_data_length this sum would wrap.
    const std::uint32_t riff_size = data_length + (wav_header_size - riff_chunk_header_size);

    WavHeader header{};
    std::uint8_t* const b = header.bytes.data();
    put_tag(b + 0, "RIFF");
    put_le32(b + 4, riff_size);
    put_tag(b + 8, "WAVE");
    put_tag(b + 12, "fmt ");
    put_le32(b + 16, format_chunk_size);
    put_le16(b + 20, format_tag_pcm);
    put_le16(b + 22, wav_channel_count);
    put_le32(b + 24, wav_sample_rate);
    put_le32(b + 28, byte_rate);
    put_le16(b + 32, wav_block_align);
    put_le16(b + 34, wav_bits_per_sample);
    put_tag(b + 36, "data");
    put_le32(b + 40, data_length);
    return header;
}

bool may_replace_file_beginning(const std::uint8_t* head, std::size_t length)
{
    return length == 0 || begins_as_wave(head, length);
}

bool begins_as_wave(const std::uint8_t* head, std::size_t length)
{
    // Checked first, since the comparisons read up to byte 11.
    if (length < wav_signature_size) {
        return false;
    }
    // Bytes 4 to 7, the size, are not compared.
    const bool riff = std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0;
    return riff && std::memcmp(head + 8, "WAVE", 4) == 0;
}
