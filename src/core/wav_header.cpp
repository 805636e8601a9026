/*
 * Builds the bytes that go in front of the samples and recognises files that already start with
 * them. The two public builders share one RIFF layout, and the RF64 branch reuses the same writer
 * for its fmt and data chunks. Numbers are stored by shifts, so the host's byte order doesn't
 * matter. The length forecast calls the real builder, so its header size follows the same RIFF or
 * RF64 choice.
 */
#include "core/wav_header.h"

#include <cstring>

namespace {

constexpr std::uint32_t riff_chunk_header_size = 8;
constexpr std::uint32_t format_chunk_size = 16;
constexpr std::uint16_t format_tag_pcm = 1;

// The array type admits only literals of four characters plus the NUL, which is not copied.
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

void put_le64(std::uint8_t* at, std::uint64_t value)
{
    put_le32(at, static_cast<std::uint32_t>(value));
    put_le32(at + 4, static_cast<std::uint32_t>(value >> 32));
}

// Writes the fmt chunk and the data chunk's own header at `at`: 32 bytes.
void put_format_and_data(std::uint8_t* at, std::uint32_t data_size)
{
    // 8000 * 2 * 16 / 8 gives 32000 bytes a second.
    const std::uint32_t byte_rate = wav_sample_rate * wav_channel_count * wav_bits_per_sample / 8;
    put_tag(at + 0, "fmt ");
    put_le32(at + 4, format_chunk_size);
    put_le16(at + 8, format_tag_pcm);
    put_le16(at + 10, wav_channel_count);
    put_le32(at + 12, wav_sample_rate);
    put_le32(at + 16, byte_rate);
    put_le16(at + 20, wav_block_align);
    put_le16(at + 22, wav_bits_per_sample);
    put_tag(at + 24, "data");
    put_le32(at + 28, data_size);
}

WavHeader riff_header(std::uint32_t riff_size, std::uint32_t data_size)
{
    WavHeader header{};
    header.size = wav_header_size;
    std::uint8_t* const b = header.bytes.data();
    put_tag(b + 0, "RIFF");
    put_le32(b + 4, riff_size);
    put_tag(b + 8, "WAVE");
    put_format_and_data(b + 12, data_size);
    return header;
}

constexpr std::uint32_t ds64_chunk_size = 28; // three 64-bit sizes and an empty table's length

} // namespace

WavHeader build_wav_header(std::uint64_t data_length)
{
    // Up to this bound, adding the 36 header bytes that follow the size field cannot overflow 32
    // bits: 4 data bytes give a RIFF size of 40.
    if (data_length <= wav_max_data_length) {
        const auto data_size = static_cast<std::uint32_t>(data_length);
        return riff_header(data_size + static_cast<std::uint32_t>(wav_header_size - riff_chunk_header_size),
                           data_size);
    }
    // Readers find the real sizes in ds64; the 32-bit fields say to look there.
    WavHeader header{};
    header.size = rf64_header_size;
    std::uint8_t* const b = header.bytes.data();
    put_tag(b + 0, "RF64");
    put_le32(b + 4, wav_unknown_size);
    put_tag(b + 8, "WAVE");
    put_tag(b + 12, "ds64");
    put_le32(b + 16, ds64_chunk_size);
    // Counts everything after the first 8 bytes, so the data plus 72.
    put_le64(b + 20, data_length + (rf64_header_size - riff_chunk_header_size));
    put_le64(b + 28, data_length);
    put_le64(b + 36, data_length / wav_block_align);
    // No table entries follow, so the fmt chunk starts right after this field, at 48.
    put_le32(b + 44, 0);
    put_format_and_data(b + 48, wav_unknown_size);
    return header;
}

WavHeader build_streaming_wav_header()
{
    return riff_header(wav_unknown_size, wav_unknown_size);
}

bool may_replace_file_beginning(const std::uint8_t* head, std::size_t length)
{
    // Emptiness is tested first because the signature check refuses anything under 12 bytes,
    // including an empty file.
    return length == 0 || begins_as_wave(head, length);
}

bool begins_as_wave(const std::uint8_t* head, std::size_t length)
{
    // The comparisons below read up to byte 11, so a shorter head must leave here.
    if (length < wav_signature_size) {
        return false;
    }
    const bool riff = std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0;
    return riff && std::memcmp(head + 8, "WAVE", 4) == 0;
}

std::uint64_t wav_file_length(std::uint64_t input_length)
{
    // An input of 7 bytes has 3 whole samples, which fill 2 frames: 8 data bytes after a 44-byte
    // header, 52 in all.
    const std::uint64_t data_length = wav_data_length(input_length / 2);
    return build_wav_header(data_length).size + data_length;
}
