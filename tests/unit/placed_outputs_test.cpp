#include "core/placed_outputs.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(PlacedOutputs, KeptByIdentityWithTheirInput)
{
    PlacedOutputs placed;
    std::uint32_t input = 0;
    EXPECT_FALSE(find_placed(placed, 1, 1, input));
    // Enough to grow the table several times; two devices whose files share numbers.
    for (std::uint32_t at = 0; at < 5000; ++at) {
        keep_placed(placed, 100, at * 7, at);
        keep_placed(placed, 200, at * 7, at + 100000);
    }
    for (std::uint32_t at = 0; at < 5000; ++at) {
        ASSERT_TRUE(find_placed(placed, 100, at * 7, input)) << at;
        EXPECT_EQ(input, at);
        ASSERT_TRUE(find_placed(placed, 200, at * 7, input)) << at;
        EXPECT_EQ(input, at + 100000);
        EXPECT_FALSE(find_placed(placed, 100, at * 7 + 1, input)) << at;

    }
    EXPECT_FALSE(find_placed(placed, 300, 0, input));
    // A number that differs only past its low 32 bits is another file: looked for in a table
    // nearly full, where every search passes many entries.
    // Both in a table of 32-bit numbers and in one that a number past them widened.
    for (const bool widened : {false, true}) {
        PlacedOutputs full;
        if (widened) {
            keep_placed(full, 1, std::uint64_t{99} << 32, 1000);
        }
        for (std::uint32_t at = 0; at < 55; ++at) {
            keep_placed(full, 1, at, at);
        }
        for (std::uint64_t high = 1; high <= 64; ++high) {
            for (std::uint32_t at = 0; at < 55; ++at) {
                ASSERT_FALSE(find_placed(full, 1, high << 32 | at, input) && input != 1000) << high << " " << at;
            }
        }
        ASSERT_EQ(find_placed(full, 1, std::uint64_t{99} << 32, input), widened);
    }
    ASSERT_EQ(placed.tables.size(), 2u);
    EXPECT_EQ(placed.tables[0].used, 5000u);
    EXPECT_LE(placed.tables[0].words.size() * 4, 8192u * 8); // eight bytes an entry, at most half free
    keep_placed(placed, 100, 0, 42); // the same file put in place again: one entry, the later input
    EXPECT_EQ(placed.tables[0].used, 5000u);
    keep_placed(placed, 100, std::uint64_t{1} << 40, 7); // numbers past 32 bits are told apart
    ASSERT_TRUE(find_placed(placed, 100, std::uint64_t{1} << 40, input));
    EXPECT_EQ(input, 7u);
    EXPECT_FALSE(find_placed(placed, 100, (std::uint64_t{1} << 40) + 7, input));
    ASSERT_TRUE(find_placed(placed, 100, 0, input));
    EXPECT_EQ(input, 42u);
    for (std::uint32_t at = 1; at < 5000; ++at) { // every entry still there, in the wider table
        ASSERT_TRUE(find_placed(placed, 100, at * 7, input)) << at;
        EXPECT_EQ(input, at);
    }
}

} // namespace
