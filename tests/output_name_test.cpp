#include "output_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct NameCase {
    const char* input;
    const char* output;
};

// The same names under both separator sets; Windows names also end a directory at "\" and
// a drive at ":".
constexpr NameCase shared_cases[] = {
    {"take.raw", "take.wav"},
    {"take", "take.wav"},
    {"take.RAW", "take.wav"},
    {"a.pcm.raw", "a.pcm.wav"},
    {"take.", "take.wav"},
    {"take.wav", "take.wav"},
    {".take", ".take.wav"},
    {"rec.d/take", "rec.d/take.wav"},
    {"rec.d/take.raw", "rec.d/take.wav"},
    {"/abs/dir.x/take", "/abs/dir.x/take.wav"},
};

constexpr NameCase windows_only_cases[] = {
    {"rec.d\\take", "rec.d\\take.wav"},
    {"C:take.raw", "C:take.wav"},
    {"C:.take", "C:.take.wav"},
    {"\\\\server\\share.d\\take", "\\\\server\\share.d\\take.wav"},
};

std::wstring widen(const char* ascii)
{
    return std::wstring(ascii, ascii + std::char_traits<char>::length(ascii));
}

TEST(WavPathBeside, PosixSeparators)
{
    for (const NameCase& c : shared_cases) {
        EXPECT_EQ(wav_path_beside<char>(c.input, "/"), c.output) << c.input;
    }
    // A backslash is an ordinary character in a POSIX name.
    EXPECT_EQ(wav_path_beside<char>("rec.d\\take", "/"), "rec.wav");
}

TEST(WavPathBeside, WindowsSeparators)
{
    for (const NameCase& c : shared_cases) {
        EXPECT_EQ(wav_path_beside<wchar_t>(widen(c.input), L"\\/:"), widen(c.output)) << c.input;
    }
    for (const NameCase& c : windows_only_cases) {
        EXPECT_EQ(wav_path_beside<wchar_t>(widen(c.input), L"\\/:"), widen(c.output)) << c.input;
    }
}

TEST(NewFileName, HiddenNameOfTwelveDrawnCharacters)
{
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}}) {
        const std::string name = new_file_name<char>(seed);
        ASSERT_EQ(name.size(), 24u) << name;
        EXPECT_EQ(name.substr(0, 8), ".sm2wav-");
        EXPECT_EQ(name.substr(20), ".tmp");
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 8), 20u) << name;
        EXPECT_EQ(new_file_name<wchar_t>(seed), widen(name.c_str()));
    }
    // Runs started one after another differ only in the low bits of their seed.
    EXPECT_NE(new_file_name<char>(1000), new_file_name<char>(1001));
}

} // namespace
