/*
 * Checks how a list of file names, one a line or NUL-separated, is cut into names for POSIX and
 * for Windows. read_file_list fills one string with all the names and returns a fault, an entry
 * number and a count; split cuts that string up again for comparison. The first two tests take
 * lists that must pass, the third lists that must be refused.
 */
#include "core/file_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The names of `names`, each ended by a NUL as read_file_list leaves them.
template <class Char>
std::vector<std::basic_string<Char>> split(const std::basic_string<Char>& names)
{
    std::vector<std::basic_string<Char>> each;
    // Each name must have its NUL: without one, find gives npos, and npos + 1 wraps start back to
    // 0, so the loop would not end. Two NULs in a row give an empty name, so an empty entry that
    // slipped through would show in the comparison.
    for (std::size_t start = 0; start < names.size();) {
        const std::size_t end = names.find(Char{0}, start);
        each.push_back(names.substr(start, end - start));
        start = end + 1;
    }
    return each;
}

TEST(FileList, NamesAsPosixTakesThem)
{
    struct Case {
        const char* what;
        // A list with NULs inside is built with its length, because a std::string made from the
        // bare literal would stop at the first NUL. "a\nb.raw\0c.raw\0" is 14 bytes with both
        // written NULs.
        std::string list;
        bool nul_separated;
        std::vector<std::string> names;
    };
    // The CR goes before a line is tested for being empty: in "a\r.raw\n\r\n" the second line is a
    // CR alone and gives no name, while the CR inside the first line stays. With NUL separators a
    // CR is always part of the name.
    const Case cases[] = {
        {"one a line, the last without its line break", "a.raw\nb c.raw\nlast.raw", false,
         {"a.raw", "b c.raw", "last.raw"}},
        {"empty lines are no paths", "\n\na.raw\n\n\nb.raw\n\n", false, {"a.raw", "b.raw"}},
        {"a CR before the line break is no part of the name", "a.raw\r\nb.raw\r\n", false, {"a.raw", "b.raw"}},
        {"a CR elsewhere is", "a\r.raw\n\r\n", false, {"a\r.raw"}},
        {"spaces are kept where they stand", "  lead.raw\ntrail.raw  \n", false, {"  lead.raw", "trail.raw  "}},
        {"bytes pass as they are, UTF-8 or not", "\xE9\x8C\xB2.raw\n\xFF.raw\n", false, {"\xE9\x8C\xB2.raw", "\xFF.raw"}},
        {"-0: a line break is part of a name", std::string("a\nb.raw\0c.raw\0", 14), true, {"a\nb.raw", "c.raw"}},
        {"-0: empty names are none, a CR stays", std::string("\0\0a.raw\r\0\0", 10), true, {"a.raw\r"}},
        {"-0: the last name may lack its NUL", std::string("a.raw\0b.raw", 11), true, {"a.raw", "b.raw"}},
        {"an empty list", "", false, {}},
        {"a byte-order mark is a POSIX name's bytes", "\xEF\xBB\xBF" "a.raw\n", false, {"\xEF\xBB\xBF" "a.raw"}},
    };
    for (const Case& c : cases) {
        std::string names;
        const ListReading reading = read_file_list(c.list, {.nul_separated = c.nul_separated}, names);
        EXPECT_EQ(reading.fault, ListFault::none) << c.what;
        // The count must agree with the names in the buffer, with skipped empty entries left out
        // of both: "\n\na.raw\n\n\nb.raw\n\n" counts 2.
        EXPECT_EQ(reading.count, c.names.size()) << c.what;
        EXPECT_EQ(split(names), c.names) << c.what;
    }
}

TEST(FileList, NamesAsWindowsTakesThem)
{
    struct Case {
        const char* what;
        std::string list;
        bool nul_separated;
        std::vector<std::u16string> names;
    };
    // The literals are broken after a mark because a hex escape takes every hex digit that
    // follows, and "\xFEa" would swallow the a. In the UTF-16 rows the low byte comes first: 32 93
    // is U+9332, and 3C D8 B5 DF is the pair D83C DFB5, which makes U+1F3B5.
    const Case cases[] = {
        {"UTF-8 becomes UTF-16", "\xE9\x8C\xB2.raw\r\nC:\\card\\take 1.raw\r\n", false,
         {u"\u9332.raw", u"C:\\card\\take 1.raw"}},
        {"past the first plane: a surrogate pair", "\xF0\x9F\x8E\xB5.raw\n", false, {u"\U0001F3B5.raw"}},
        {"the byte-order mark that Notepad writes is skipped", "\xEF\xBB\xBF" "a.raw\n", false, {u"a.raw"}},
        {"a long path's prefix keeps its ?", "\\\\?\\C:\\a.raw\n//?/C:/b.raw\n", false,
         {u"\\\\?\\C:\\a.raw", u"//?/C:/b.raw"}},
        {"a stream's colon stays", "a.raw:take\n", false, {u"a.raw:take"}},
        {"-0 as on POSIX", std::string("a.raw\0\0b.raw\0", 13), true, {u"a.raw", u"b.raw"}},
        // PowerShell 5's ">" writes UTF-16 little-endian after FF FE.
        {"UTF-16 after its mark", std::string("\xFF\xFE" "a\0.\0r\0\x32\x93\r\0\n\0\n\0\x3C\xD8\xB5\xDF", 20), false,
         {u"a.r\u9332", u"\U0001F3B5"}},
        {"UTF-16 with -0", std::string("\xFF\xFE" "a\0\0\0b\0\0\0", 10), true, {u"a", u"b"}},
    };
    for (const Case& c : cases) {
        std::u16string names;
        const ListReading reading =
            read_file_list(c.list, {.nul_separated = c.nul_separated, .windows_names = true}, names);
        EXPECT_EQ(reading.fault, ListFault::none) << c.what;
        EXPECT_EQ(split(names), c.names) << c.what;
    }
}

// A list is refused at its first entry that no name can be, counted as its lines (or with -0
// its names) are, empty ones included, so that the message leads to the right line.
TEST(FileList, TheFirstFaultAndItsLine)
{
    struct Case {
        const char* what;
        std::string list;
        ListForm form;
        ListFault fault;
        // Counted from 1. In "a.raw\n\n*.raw\n" the pattern is entry 3, although only one name
        // stands before it.
        std::size_t entry;
    };
    // The not_utf8 fault also covers broken UTF-16, such as a lone surrogate or an odd last byte.
    // In the UTF-8 rows, E9 8C lacks its third byte, C0 80 is a NUL written too long, and ED A0 80
    // encodes the surrogate D800.
    const Case cases[] = {
        {"a NUL in a line: a list written for -0", std::string("a.raw\n\nb\0c.raw\n", 14), {}, ListFault::nul_in_line, 3},
        {"the same without its line break", std::string("b\0", 2), {}, ListFault::nul_in_line, 1},
        {"Windows: not UTF-8", "a.raw\n\xFF.raw\n", {.windows_names = true}, ListFault::not_utf8, 2},
        {"Windows: a truncated sequence", "a.raw\nb\xE9\x8C\n", {.windows_names = true}, ListFault::not_utf8, 2},
        {"Windows: an overlong NUL", "\xC0\x80.raw\n", {.windows_names = true}, ListFault::not_utf8, 1},
        {"Windows: an encoded surrogate", "\xED\xA0\x80.raw\n", {.windows_names = true}, ListFault::not_utf8, 1},
        {"Windows: a lone surrogate in UTF-16", std::string("\xFF\xFE" "a\0\n\0\x00\xD8\n\0", 10),
         {.windows_names = true}, ListFault::not_utf8, 2},
        {"Windows: a stray last byte of UTF-16", std::string("\xFF\xFE" "a\0\n\0b", 7), {.windows_names = true},
         ListFault::not_utf8, 2},
        {"a UTF-16 list on POSIX is bytes, its NULs in lines", std::string("\xFF\xFE" "a\0\n\0", 6), {},
         ListFault::nul_in_line, 1},
        {"Windows: a pattern is no name", "a.raw\n\n*.raw\n", {.windows_names = true}, ListFault::not_a_windows_name, 3},
        {"Windows: ? past the prefix", "\\\\?\\C:\\a?.raw\n", {.windows_names = true}, ListFault::not_a_windows_name, 1},
        {"Windows: a control character", "a\tb.raw\n", {.windows_names = true}, ListFault::not_a_windows_name, 1},
        {"Windows: a line break through -0", std::string("ok.raw\0a\nb.raw\0", 15),
         {.nul_separated = true, .windows_names = true}, ListFault::not_a_windows_name, 2},
        {"Windows: a pipe", "a|b.raw\n", {.windows_names = true}, ListFault::not_a_windows_name, 1},
        {"Windows: a quote", "\"a.raw\"\n", {.windows_names = true}, ListFault::not_a_windows_name, 1},
        {"Windows: angle brackets", "<a>.raw\n", {.windows_names = true}, ListFault::not_a_windows_name, 1},
    };
    for (const Case& c : cases) {
        std::u16string names;
        const ListReading reading = read_file_list(c.list, c.form, names);
        // Only the fault and its entry are compared; what names and count hold after a refusal is
        // not pinned here.
        EXPECT_EQ(reading.fault, c.fault) << c.what;
        EXPECT_EQ(reading.entry, c.entry) << c.what;
    }
}

} // namespace
