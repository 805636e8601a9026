#include "core/sample_conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The definition, written out the long way: bit 15 is the sign, bits 0-14 the magnitude.
int sign_magnitude_value(std::uint16_t raw)
{
    const int magnitude = raw & 0x7FFF;
    return (raw & 0x8000) != 0 ? -magnitude : magnitude;
}

// The expected output bytes for little-endian input bytes, from the definition above.
Bytes reference_conversion(const Bytes& input)
{
    Bytes output(input.size() / 2 * 2);
    for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
        const int value = sign_magnitude_value(static_cast<std::uint16_t>(input[i] | input[i + 1] << 8));
        output[i] = static_cast<std::uint8_t>(value & 0xFF);
        output[i + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    }
    return output;
}

TEST(DecodeSignMagnitude, EveryInputMatchesTheDefinition)
{
    for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
        ASSERT_EQ(decode_sign_magnitude(static_cast<std::uint16_t>(raw)),
                  sign_magnitude_value(static_cast<std::uint16_t>(raw)))
            << "raw 0x" << std::hex << raw;
    }
}

// convert_block picks the widest instructions the processor has; the portable variant is the
// fallback elsewhere. Both must give the same bytes.
struct BlockVariant {
    const char* name;
    void (*convert)(std::uint8_t*, std::size_t);
};
constexpr BlockVariant block_variants[] = {{"convert_block", convert_block},
                                           {"convert_block_portable", convert_block_portable}};

struct ByteCase {
    const char* name;
    Bytes input;
    Bytes output;
};

class ConvertBlock : public testing::TestWithParam<ByteCase> {};

// Bytes in file order, so that the cases hold whatever the host's byte order.
TEST_P(ConvertBlock, TurnsFileBytesIntoTwosComplementFileBytes)
{
    for (const BlockVariant& variant : block_variants) {
        Bytes samples = GetParam().input;
        variant.convert(samples.data(), samples.size() / 2);
        EXPECT_EQ(samples, GetParam().output) << variant.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    TellingValues, ConvertBlock,
    testing::Values(ByteCase{"PlusZero", {0x00, 0x00}, {0x00, 0x00}},
                    ByteCase{"PlusOne", {0x01, 0x00}, {0x01, 0x00}},
                    ByteCase{"PlusMax", {0xFF, 0x7F}, {0xFF, 0x7F}},
                    ByteCase{"MinusZero", {0x00, 0x80}, {0x00, 0x00}},
                    ByteCase{"MinusOne", {0x01, 0x80}, {0xFF, 0xFF}},
                    ByteCase{"MinusHalfScale", {0x00, 0xC0}, {0x00, 0xC0}},
                    ByteCase{"MinusMax", {0xFF, 0xFF}, {0x01, 0x80}},
                    ByteCase{"ThreeInARow", {0x00, 0x80, 0xFF, 0xFF, 0x01, 0x00}, {0x00, 0x00, 0x01, 0x80, 0x01, 0x00}}),
    [](const testing::TestParamInfo<ByteCase>& case_info) { return std::string(case_info.param.name); });

// Lengths on both sides of the vector width, so the loop's tail is exercised too.
TEST(ConvertBlockLengths, EverySampleOfOddSizedBlocksIsConverted)
{
    std::mt19937 random(7);
    for (std::size_t count : {1u, 3u, 15u, 16u, 17u, 31u, 33u, 63u, 65u, 1000u}) {
        Bytes samples(2 * count);
        for (std::uint8_t& byte : samples) {
            byte = static_cast<std::uint8_t>(random());
        }
        const Bytes expected = reference_conversion(samples);
        for (const BlockVariant& variant : block_variants) {
            Bytes converted = samples;
            variant.convert(converted.data(), count);
            EXPECT_EQ(converted, expected) << variant.name << ", " << count << " samples";
        }
    }
}

} // namespace
