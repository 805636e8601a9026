// Turns 16-bit sign-and-magnitude samples into two's complement, both stored least
// significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Returns the two's-complement value of a sign-and-magnitude sample (bit 15 the sign,
// bits 0-14 the magnitude); negative zero gives 0, so -32768 never comes out.
constexpr std::int16_t decode_sign_magnitude(std::uint16_t raw)
{
    // Branch-free so that loops over many samples vectorize: for a negative sample the
    // magnitude is negated as its ones' complement plus one.
    const unsigned negative = raw >> 15;
    const unsigned negate_mask = 0u - negative;
    return static_cast<std::int16_t>(((raw & 0x7FFFu) ^ negate_mask) + negative);
}

// Converts `sample_count` little-endian samples at `samples` in place, on a host of either
// byte order.
void convert_block(std::uint8_t* samples, std::size_t sample_count);

enum class ConversionResult {
    ok,
    read_failed,  // the input ended early or could not be read
    write_failed, // the output refused a write
};

// Reads `sample_count` samples from `input`, writes them converted to `output`, then one zero
// sample if the count is odd, so that the output ends on a whole two-channel frame. Stops at
// the first read or write that falls short and says which one it was.
ConversionResult convert_samples(std::FILE* input, std::FILE* output, std::uint32_t sample_count);
