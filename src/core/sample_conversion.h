// Turns 16-bit sign-and-magnitude samples into two's complement, both stored least
// significant byte first. Pure arithmetic on memory: no streams, no files.
#pragma once

#include <cstddef>
#include <cstdint>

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
