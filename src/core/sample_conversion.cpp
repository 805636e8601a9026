#include "core/sample_conversion.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define SM2WAV_HAVE_AVX2_VARIANT 1
#if __has_include(<sys/platform/x86.h>)
// glibc has already asked the processor at start-up; asking again costs a dozen CPUID
// instructions per run, each a trap to the hypervisor on a virtual machine.
// The header is written for C; its _Bool is C++'s bool, which g++ takes as it stands and clang not.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define SM2WAV_AVX2_ACTIVE() CPU_FEATURE_ACTIVE(AVX2)
#else
#define SM2WAV_AVX2_ACTIVE() __builtin_cpu_supports("avx2")
#endif
#endif

namespace {

// The native 16-bit word stored as the little-endian bytes at `at`.
std::uint16_t load_le16(const std::uint8_t* at)
{
    std::uint16_t value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::big) {
        value = static_cast<std::uint16_t>((value << 8) | (value >> 8));
    }
    return value;
}

void store_le16(std::uint8_t* at, std::uint16_t value)
{
    if constexpr (std::endian::native == std::endian::big) {
        value = static_cast<std::uint16_t>((value << 8) | (value >> 8));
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

#ifdef SM2WAV_HAVE_AVX2_VARIANT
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
    if (SM2WAV_AVX2_ACTIVE()) {
        convert_block_avx2(samples, sample_count);
        return;
    }
#endif
    convert_block_portable(samples, sample_count);
}
