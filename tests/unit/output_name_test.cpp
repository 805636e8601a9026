#include "core/output_name.h"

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

namespace {

struct InFolderCase {
    const char* folder;
    const char* input;
    const char* output;
};

// The folder part of the input is dropped whatever it holds, so that the output stays in the folder.
constexpr InFolderCase in_folder_cases[] = {
    {"out", "take.raw", "out/take.wav"},
    {"out/", "rec/take.raw", "out/take.wav"},
    {"out", "../x/take.raw", "out/take.wav"},
    {"out", "./.take", "out/.take.wav"},
    {"out", "a..b.raw", "out/a..b.wav"},
    {"/", "/abs/take", "/take.wav"},
    {"", "rec/take.raw", "take.wav"},
};

TEST(WavPathIn, PosixSeparators)
{
    for (const InFolderCase& c : in_folder_cases) {
        EXPECT_EQ(wav_path_in<char>(c.folder, c.input, "/", '/'), c.output) << c.folder << " " << c.input;
    }
}

TEST(WavPathIn, WindowsSeparators)
{
    constexpr InFolderCase windows_cases[] = {
        {"D:\\converted", "C:\\rec\\take.raw", "D:\\converted\\take.wav"},
        {"D:\\converted\\", "rec/take.raw", "D:\\converted\\take.wav"},
        {"D:", "C:take.raw", "D:take.wav"}, // a drive's current folder, as it always was
        {"out/", "..\\x\\take.raw", "out/take.wav"},
    };
    for (const InFolderCase& c : windows_cases) {
        EXPECT_EQ(wav_path_in<wchar_t>(widen(c.folder), widen(c.input), L"\\/:", L'\\'), widen(c.output)) << c.input;
    }
}

TEST(NameStart, AfterTheLastSeparator)
{
    EXPECT_EQ(name_start<char>("rec/2026/a.raw", "/"), 9u);
    EXPECT_EQ(name_start<char>("a.raw", "/"), 0u);
    EXPECT_EQ(name_start<char>("rec/", "/"), 4u);
    EXPECT_EQ(name_start<wchar_t>(L"C:a.raw", L"\\/:"), 2u);
    EXPECT_EQ(name_start<char>("C:a.raw", "/"), 0u);
}

// A missing output folder is made from the nearest folder above it that is there, one name at
// a time: each split gives the folder to look at next and the name to make in it.
TEST(OutputName, MissingFolderSplitsIntoTheFolderAboveAndItsName)
{
    struct Case {
        const char* path;
        bool splits;
        const char* parent;
        const char* name;
    };
    const Case posix[] = {
        {"out", true, ".", "out"},
        {"wav/2026", true, "wav/", "2026"},
        {"wav/2026//", true, "wav/", "2026"},
        {"/media/card/wav", true, "/media/card/", "wav"},
        {"/wav", true, "/", "wav"},
        {"/", false, "", ""},
        {"//", false, "", ""},
        {".", false, "", ""},
        {"wav/..", false, "", ""},
        {"", false, "", ""},
        {"C:wav", true, ".", "C:wav"}, // a name on POSIX
    };
    for (const Case& c : posix) {
        std::string parent;
        std::string name;
        EXPECT_EQ(split_missing_folder<char>(c.path, "/", parent, name), c.splits) << c.path;
        if (c.splits) {
            EXPECT_EQ(parent, c.parent) << c.path;
            EXPECT_EQ(name, c.name) << c.path;
        }
    }
    struct WideCase {
        const wchar_t* path;
        bool splits;
        const wchar_t* parent;
        const wchar_t* name;
    };
    const WideCase windows[] = {
        {L"C:\\card\\wav\\", true, L"C:\\card\\", L"wav"},
        {L"C:wav", true, L"C:", L"wav"},
        {L"D:/wav", true, L"D:/", L"wav"},
        {L"C:\\", false, L"", L""},
        {L"C:", false, L"", L""},
        {L"\\\\server\\share\\wav", true, L"\\\\server\\share\\", L"wav"},
    };
    for (const WideCase& c : windows) {
        std::wstring parent;
        std::wstring name;
        EXPECT_EQ(split_missing_folder<wchar_t>(c.path, L"\\/:", parent, name), c.splits);
        if (c.splits) {
            EXPECT_EQ(parent, c.parent);
            EXPECT_EQ(name, c.name);
        }
    }
}

} // namespace

#include "core/windows_command_line.h"

namespace {

// Each argument comes back whole from the C run-time's parser of the program started.
TEST(QuotedArgument, WindowsCommandLineRules)
{
    struct Case {
        const wchar_t* argument;
        const wchar_t* quoted;
    };
    constexpr Case cases[] = {
        {L"a.raw", L"a.raw"},
        {L"x y.raw", L"\"x y.raw\""},
        {L"a&b.raw", L"a&b.raw"}, // no shell reads it: & ( ) ^ % ! are ordinary
        {L"take(2).raw", L"take(2).raw"},
        {L"a^b.raw", L"a^b.raw"},
        {L"100%.raw", L"100%.raw"},
        {L"wow!.raw", L"wow!.raw"},
        {L"", L"\"\""},
        {L"C:\\rec\\", L"C:\\rec\\"},                      // backslashes alone are literal
        {L"C:\\my rec\\", L"\"C:\\my rec\\\\\""},          // doubled before the closing quote
        {L"say \"hi\".raw", L"\"say \\\"hi\\\".raw\""},    // a quote escaped
        {L"a\\\"b", L"\"a\\\\\\\"b\""},                    // backslashes before a quote doubled, plus one
        {L"tab\there", L"\"tab\there\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoted_argument<wchar_t>(c.argument), c.quoted);
    }
}

} // namespace
