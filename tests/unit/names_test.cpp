#include "core/names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

bool same_ascii_case(wchar_t one, wchar_t other)
{
    return ascii_lower(one) == ascii_lower(other);
}

// A pattern that cmd leaves to the tool: * and ? as in the shell form, but a bracket or a
// backslash is only itself, and the characters compare as the platform says.
TEST(Names, CmdPatternsTakeStarsAndQuestionMarksAlone)
{
    struct Case {
        std::wstring_view pattern;
        std::wstring_view name;
        bool cmd;   // as a cmd pattern
        bool shell; // as a --name pattern, case folded
    };
    const Case cases[] = {
        {L"*.raw", L"a.raw", true, true},
        {L"*.raw", L"A.RAW", true, true},
        {L"*.raw", L"a.rawdata", false, false},
        {L"?.raw", L"ab.raw", false, false},
        {L"a*b*c", L"aXbYbZc", true, true},
        {L"[ab].raw", L"a.raw", false, true},
        {L"[ab].raw", L"[ab].raw", true, false},
        {L"a\\*", L"a*", false, true},
        {L"a\\b", L"a\\b", true, false},
        {L"", L"", true, true},
        {L"*", L"", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pattern " << std::wstring(c.pattern) << ", name " << std::wstring(c.name));
        EXPECT_EQ(matches_pattern(c.pattern, c.name, PatternForm::cmd, true, same_ascii_case), c.cmd);
        EXPECT_EQ(matches_name_pattern(c.pattern, c.name, true), c.shell);
    }
}

// The one fold: A-Z alone, whatever the character type; nothing past ASCII changes.
TEST(Names, AsciiLowerFoldsOnlyAToZ)
{
    EXPECT_EQ(ascii_lower('A'), 'a');
    EXPECT_EQ(ascii_lower('Z'), 'z');
    EXPECT_EQ(ascii_lower('@'), '@');
    EXPECT_EQ(ascii_lower('['), '[');
    EXPECT_EQ(ascii_lower(L'\u00C9'), L'\u00C9');
    EXPECT_EQ(ascii_lower(static_cast<char>(0xC9)), static_cast<char>(0xC9));
}

} // namespace
