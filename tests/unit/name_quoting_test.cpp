/*
 * Checks how a file name is shown to a user: unchanged where all of it reads as text, otherwise
 * quoted so that a shell turns it back into the same bytes. Which bytes count as text depends on
 * the encoding given with the name. The single test runs one table through shown_name.
 */
#include "core/name_quoting.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NameQuoting, PlainNamesStayAsTheyAreAndOthersAreQuotedForAShell)
{
    struct Case {
        const char* name;
        std::string given;
        // The same bytes can be text in one encoding and not in another: a lone E9 passes under
        // controls_only but is quoted under utf8.
        NameEncoding encoding;
        std::string shown;
    };
    using E = NameEncoding;
    // A quoted name is a run of adjoining pieces that the shell joins: plain text in '...', other
    // bytes in $'...' as a short escape or three octal digits, so 0xFF is \377. It opens with a
    // '...' piece even if that is empty, as "\nb" shows. A quote inside closes the piece, stands
    // as \' and opens the next. In the row read as Shift_JIS, E3 81 makes one character and 82 is
    // left without a second byte, so only 82 becomes octal.
    const Case cases[] = {
        {"plain", "take.raw", E::utf8, "take.raw"},
        {"spaces, colons and brackets are text", "take 1: (copy).raw", E::utf8, "take 1: (copy).raw"},
        {"a quote inside is text", "Bob's take.raw", E::utf8, "Bob's take.raw"},
        {"UTF-8 Japanese", "\xE9\x8C\xB2\xE9\x9F\xB3.raw", E::utf8, "\xE9\x8C\xB2\xE9\x9F\xB3.raw"},
        {"empty", "", E::utf8, ""},
        {"a line break", "a\nb", E::utf8, "'a'$'\\n''b'"},
        {"a line break first", "\nb", E::utf8, "''$'\\n''b'"},
        {"a line break last", "a\n", E::utf8, "'a'$'\\n'"},
        {"controls together", "a\t\r\x1b" "b", E::utf8, "'a'$'\\t\\r\\033''b'"},
        {"bell, backspace, vertical tab, form feed", "\a\b\v\f", E::utf8, "''$'\\a\\b\\v\\f'"},
        {"DEL", "a\x7f", E::utf8, "'a'$'\\177'"},
        {"a quote first could pass for a quoted name", "'a'", E::utf8, "''\\''a'\\'''"},
        {"a quote in a name that is quoted anyway", "it's\n", E::utf8, "'it'\\''s'$'\\n'"},
        {"a byte that is not UTF-8", "a\xff" "b", E::utf8, "'a'$'\\377''b'"},
        {"a truncated UTF-8 sequence", "a\xE9\x8C", E::utf8, "'a'$'\\351\\214'"},
        {"an overlong form", "\xC0\xAF", E::utf8, "''$'\\300\\257'"},
        {"a surrogate", "\xED\xA0\x80", E::utf8, "''$'\\355\\240\\200'"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", E::utf8, "''$'\\364\\220\\200\\200'"},
        {"U+10FFFF is text", "\xF4\x8F\xBF\xBF", E::utf8, "\xF4\x8F\xBF\xBF"},
        {"a C1 control in UTF-8 (CSI)", "a\xC2\x9B" "2J", E::utf8, "'a'$'\\302\\233''2J'"},
        {"U+00A0 is text", "a\xC2\xA0" "b", E::utf8, "a\xC2\xA0" "b"},
        {"Shift_JIS Japanese", "\x98\x5E\x89\xB9.raw", E::shift_jis, "\x98\x5E\x89\xB9.raw"},
        {"Shift_JIS half-width katakana", "\xB6\xC5", E::shift_jis, "\xB6\xC5"},
        {"Shift_JIS lead byte alone at the end", "a\x98", E::shift_jis, "'a'$'\\230'"},
        {"Shift_JIS byte that starts nothing", "a\xA0", E::shift_jis, "'a'$'\\240'"},
        {"UTF-8 read as Shift_JIS", "\xE3\x81\x82", E::shift_jis, "'\xE3\x81'$'\\202'"},
        {"EUC-JP Japanese", "\xCF\xBF\xB2\xBB", E::euc_jp, "\xCF\xBF\xB2\xBB"},
        {"EUC-JP half-width katakana", "\x8E\xB6", E::euc_jp, "\x8E\xB6"},
        {"EUC-JP three bytes", "\x8F\xA1\xA1", E::euc_jp, "\x8F\xA1\xA1"},
        {"EUC-JP lone byte", "a\xA1", E::euc_jp, "'a'$'\\241'"},
        {"an ANSI code page: any byte past ASCII is text", "caf\xE9", E::controls_only, "caf\xE9"},
        {"an ANSI code page: controls still quoted", "a\x1b" "b", E::controls_only, "'a'$'\\033''b'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown_name(c.given, c.encoding), c.shown) << c.name;
    }
}

} // namespace
