#include "sample_conversion.h"

#include <bit>
#include <cstring>

namespace {

// Large enough that system calls cost little beside the copying, small enough to stay in
// the second-level cache between the read, the conversion and the write.
constexpr std::size_t block_bytes = std::size_t{128} * 1024;

constexpr std::uint16_t swap_bytes(std::uint16_t value)
{
    return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}

// The native 16-bit word stored as the little-endian bytes at `at`.
std::uint16_t load_le16(const std::uint8_t* at)
{
    std::uint16_t value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::big) {
        value = swap_bytes(value);
    }
    return value;
}

void store_le16(std::uint8_t* at, std::uint16_t value)
{
    if constexpr (std::endian::native == std::endian::big) {
        value = swap_bytes(value);
    }
    std::memcpy(at, &value, sizeof value);
}

// Every variant of the block conversion is this loop, inlined so that each is compiled for its
// own instruction set.
[[gnu::always_inline]] inline void convert_in_place(std::uint8_t* samples, std::size_t sample_count)
{
    for (std::size_t i = 0; i < sample_count; ++i) {
        std::uint8_t* const at = samples + 2 * i;
        store_le16(at, static_cast<std::uint16_t>(decode_sign_magnitude(load_le16(at))));
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define SM2WAV_HAVE_AVX2_VARIANT 1
// Twice the lanes of the SSE2 baseline: with it the conversion keeps pace with memcpy.
[[gnu::target("avx2")]] void convert_block_avx2(std::uint8_t* samples, std::size_t sample_count)
{
    convert_in_place(samples, sample_count);
}
#endif

} // namespace

void convert_block_portable(std::uint8_t* samples, std::size_t sample_count)
{
    convert_in_place(samples, sample_count);
}

void convert_block(std::uint8_t* samples, std::size_t sample_count)
{
#ifdef SM2WAV_HAVE_AVX2_VARIANT
    if (__builtin_cpu_supports("avx2")) {
        convert_block_avx2(samples, sample_count);
        return;
    }
#endif
    convert_block_portable(samples, sample_count);
}

ConversionResult convert_samples(std::FILE* input, std::FILE* output, std::uint32_t sample_count)
{
    alignas(64) static std::uint8_t block[block_bytes];

    std::uint64_t bytes_left = std::uint64_t{sample_count} * 2;
    while (bytes_left > 0) {
        const std::size_t chunk = bytes_left < block_bytes ? static_cast<std::size_t>(bytes_left) : block_bytes;
        if (std::fread(block, 1, chunk, input) != chunk) {
            return ConversionResult::read_failed;
        }
        convert_block(block, chunk / 2);
        if (std::fwrite(block, 1, chunk, output) != chunk) {
            return ConversionResult::write_failed;
        }
        bytes_left -= chunk;
    }

    if (sample_count % 2 != 0) {
        static constexpr std::uint8_t silence[2] = {0, 0};
        if (std::fwrite(silence, 1, sizeof silence, output) != sizeof silence) {
            return ConversionResult::write_failed;
        }
    }
    return ConversionResult::ok;
}
