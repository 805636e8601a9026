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
    // Branch-free and within 16 bits, so that loops over many samples vectorize: the sign
    // spread over all bits negates the magnitude as its ones' complement plus one.
    const auto all_ones_if_negative = static_cast<std::uint16_t>(static_cast<std::int16_t>(raw) >> 15);
    const auto magnitude = static_cast<std::uint16_t>(raw & 0x7FFF);
    return static_cast<std::int16_t>((magnitude ^ all_ones_if_negative) - all_ones_if_negative);
}

// Converts `sample_count` little-endian samples at `samples` in place, on a host of either
// byte order, with the widest vector instructions that the processor offers.
void convert_block(std::uint8_t* samples, std::size_t sample_count);

// Does what convert_block does with the instruction set the program was compiled for alone;
// the fallback where the processor has nothing wider.
void convert_block_portable(std::uint8_t* samples, std::size_t sample_count);

enum class ConversionResult {
    ok,
    read_failed,  // the input ended early or could not be read
    write_failed, // the output refused a write
};

// Reads `sample_count` samples from `input`, writes them converted to `output`, then one zero
// sample if the count is odd, so that the output ends on a whole two-channel frame. Stops at
// the first read or write that falls short and says which one it was.
ConversionResult convert_samples(std::FILE* input, std::FILE* output, std::uint32_t sample_count);
