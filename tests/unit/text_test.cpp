/*
 * Pins, byte for byte, how names, --json lines and run summaries come out. The name tests feed raw
 * bytes or UTF-16 to utf8_length, shown_name and json_string and compare whole strings. The line
 * tests fill an InputRecord or a RunCounts and leave some members at their defaults, which shows
 * the keys that drop out or print as null. The last test holds the fixed-buffer writers to the
 * text that the string-returning functions give.
 */
#include "core/text.h"
#include "core/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The one check of UTF-8 that shown names and --json lines share: what it takes, from the
// first byte past ASCII, and what it leaves to the caller as bytes.
TEST(Text, Utf8LengthTakesOnlyWholeValidSequences)
{
    struct Case {
        const char* what;
        std::string bytes;
        // Zero means that the bytes begin with no valid sequence. Only the sequence at the front
        // counts: the first row has an x after it and still expects 2.
        std::size_t length;
    };
    // Several refused rows sit one step outside what a form may hold. C1 BF would decode to 0x7F,
    // which fits in one byte; E0 9F BF to 0x7FF, which fits in two; F0 8F BF BF to 0xFFFF, which
    // fits in three. F4 90 80 80 would be 0x110000, one past the last code point, and ED A0 80
    // would be the surrogate 0xD800.
    const Case cases[] = {
        {"two bytes", "\xC3\xA9x", 2},
        {"a C1 control is still UTF-8", "\xC2\x85", 2},
        {"three bytes", "\xE9\x8C\xB2", 3},
        {"four bytes", "\xF0\x9F\x8E\xB5", 4},
        {"the last code point", "\xF4\x8F\xBF\xBF", 4},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"an overlong two-byte form", "\xC1\xBF", 0},
        {"an overlong three-byte form", "\xE0\x9F\xBF", 0},
        {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", 0},
        {"a surrogate", "\xED\xA0\x80", 0},
        {"cut short", "\xE9\x8C", 0},
        {"a continuation byte alone", "\x80", 0},
        {"a lead byte then ASCII", "\xE9x\xB2", 0},
        {"a lead byte that no sequence takes", "\xF5\x80\x80\x80", 0},
        {"nothing", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8_length(c.bytes), c.length);
    }
}

// A name that needs quoting comes out as one shell word made of adjoining pieces: text in '...',
// other bytes as escapes in $'...', and a single quote as \' between pieces. A line break between
// a and b thus gives 'a'$'\n''b'. The word opens with a '...' piece even where that piece is
// empty, but no empty piece follows a final escape.
TEST(NameQuoting, PlainNamesStayAsTheyAreAndOthersAreQuotedForAShell)
{
    struct Case {
        const char* name;
        std::string given;
        // Decides which bytes past ASCII count as text. E3 81 82 is one character in UTF-8, but in
        // Shift_JIS E3 81 is a pair and 82 a lead byte with nothing after it, so only 82 is
        // escaped.
        NameEncoding encoding;
        std::string shown;
    };
    using E = NameEncoding;
    // Escapes without a letter form are octal with three digits, since a shell reads up to three:
    // 0x1B is written \033, and a digit after it could not run into it. Some literals here are
    // split, as in "\x1b" "b", because a C++ hex escape takes every hex digit that follows and
    // would swallow the b.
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
        {"U+0085, a line's end to some readers", "a\xC2\x85" "b", E::utf8, "'a'$'\\302\\205''b'"},
        {"U+2028, a line's end to Python's splitlines", "a\xE2\x80\xA8" "b", E::utf8, "'a'$'\\342\\200\\250''b'"},
        {"U+2029, a paragraph's end", "a\xE2\x80\xA9" "b", E::utf8, "'a'$'\\342\\200\\251''b'"},
        {"U+2027 beside them is text", "a\xE2\x80\xA7" "b", E::utf8, "a\xE2\x80\xA7" "b"},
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

TEST(JsonLines, NamesAreStringsThatLeadBackToTheirBytes)
{
    struct Case {
        const char* name;
        std::string given;
        std::string json;
    };
    const Case cases[] = {
        {"plain", "take.raw", "\"take.raw\""},
        {"quotes and backslashes", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"controls", "a\nb\tc\rd\x01\x1f\x7f", "\"a\\nb\\tc\\rd\\u0001\\u001f\\u007f\""},
        {"UTF-8 passes as text", "\xE9\x8C\xB2.raw", "\"\xE9\x8C\xB2.raw\""},
        {"a byte that is not UTF-8: a lone surrogate, as Python's surrogateescape", "a\xff" "b", "\"a\\udcffb\""},
        {"a truncated sequence, byte by byte", "\xE9\x8C", "\"\\udce9\\udc8c\""},
        {"an encoded surrogate is no UTF-8", "\xED\xA0\x80", "\"\\udced\\udca0\\udc80\""},
        {"four bytes", "\xF0\x9F\x8E\xB5", "\"\xF0\x9F\x8E\xB5\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_string(c.given), c.json) << c.name;
    }
}

// A character written in more bytes than it needs is no UTF-8: each overlong form, at each
// length and at the edge of the shortest, passes only as escaped bytes, never as raw ones that
// a reader might decode (C0 80 as a NUL). So are codes past U+10FFFF. The shortest forms of
// the edges pass as they are.
TEST(JsonLines, OverlongAndOutOfRangeFormsAreEscaped)
{
    struct Case {
        const char* name;
        std::string given;
    };
    const Case refused[] = {
        {"C0 80, a NUL in two bytes", "\xC0\x80"},
        {"C0 AF, a slash in two bytes", "\xC0\xAF"},
        {"C1 BF, the last two-byte overlong", "\xC1\xBF"},
        {"E0 80 80, a NUL in three bytes", "\xE0\x80\x80"},
        {"E0 9F BF, the last three-byte overlong", "\xE0\x9F\xBF"},
        {"F0 80 80 80, a NUL in four bytes", "\xF0\x80\x80\x80"},
        {"F0 8F BF BF, the last four-byte overlong", "\xF0\x8F\xBF\xBF"},
        {"F4 90 80 80, past U+10FFFF", "\xF4\x90\x80\x80"},
        {"F5 80 80 80, no lead byte", "\xF5\x80\x80\x80"},
        {"F8 88 80 80 80, five bytes", "\xF8\x88\x80\x80\x80"},
        {"FC 84 80 80 80 80, six bytes", "\xFC\x84\x80\x80\x80\x80"},
    };
    for (const Case& c : refused) {
        std::string escaped = "\"";
        for (const char byte : c.given) {
            static constexpr char hex[] = "0123456789abcdef";
            // char may be signed; C0 would then be negative, and the shifted value would index
            // before the table.
            const auto value = static_cast<unsigned char>(byte);
            escaped += "\\udc";
            escaped += hex[value >> 4];
            escaped += hex[value & 15];
        }
        escaped += '"';
        EXPECT_EQ(json_string(c.given), escaped) << c.name;
        EXPECT_EQ(utf8_length(c.given), 0u) << c.name;
    }
    // Each of the first three is one code point past the last overlong form of its length above:
    // C1 BF would be U+007F, and C2 80 is U+0080.
    const Case shortest[] = {
        {"C2 80, U+0080", "\xC2\x80"},
        {"E0 A0 80, U+0800", "\xE0\xA0\x80"},
        {"F0 90 80 80, U+10000", "\xF0\x90\x80\x80"},
        {"F4 8F BF BF, U+10FFFF", "\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : shortest) {
        EXPECT_EQ(json_string(c.given), "\"" + c.given + "\"") << c.name;
        EXPECT_EQ(utf8_length(c.given), c.given.size()) << c.name;
    }
}

TEST(JsonLines, Utf16Names)
{
    EXPECT_EQ(json_string(std::u16string_view(u"a\u9332.raw")), "\"a\xE9\x8C\xB2.raw\"");
    EXPECT_EQ(json_string(std::u16string_view(u"\U0001F3B5")), "\"\xF0\x9F\x8E\xB5\"");
    // Written as units because a string literal cannot name a surrogate. D800 is followed by b,
    // and DC00 has no high half before it, so neither makes a pair. The final 0 ends the text for
    // the view's constructor.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_EQ(json_string(std::u16string_view(lone)), "\"a\\ud800b\\udc00\"");
    EXPECT_EQ(json_string(std::u16string_view(u"\"\n")), "\"\\\"\\n\"");
    // U+2028 and U+2029, which split a stream for Python's splitlines, as escapes in both forms.
    EXPECT_EQ(json_string(std::u16string_view(u"a\u2028b\u2029")), "\"a\\u2028b\\u2029\"");
    EXPECT_EQ(json_string(std::string_view("a\xE2\x80\xA8" "b\xE2\x80\xA9")), "\"a\\u2028b\\u2029\"");
    EXPECT_EQ(json_string(std::string_view("\xE2\x80\xA7")), "\"\xE2\x80\xA7\"");
}

TEST(JsonLines, InputLinesAndTheSummary)
{
    // input and output hold finished JSON strings, quotes included, and go into the line as they
    // are; message and reason further down are plain text that the line quotes. status is left at
    // its default, which prints as converted.
    InputRecord converted;
    converted.input = "\"a.raw\"";
    converted.output = "\"a.wav\"";
    converted.input_bytes = 4294967298u; // past 32 bits
    EXPECT_EQ(json_input_line(converted),
              "{\"input\":\"a.raw\",\"output\":\"a.wav\",\"status\":\"converted\",\"input_bytes\":4294967298}\n");

    // input_bytes is not set here, so it prints as null and not as 0.
    InputRecord failed;
    failed.input = "\"b.raw\"";
    failed.output = "\"b.wav\"";
    failed.status = InputStatus::failed;
    failed.message = "Error: b.raw could not read.";
    failed.reason = "No such file or directory";
    EXPECT_EQ(json_input_line(failed), "{\"input\":\"b.raw\",\"output\":\"b.wav\",\"status\":\"failed\",\"input_bytes\":"
                                       "null,\"message\":\"Error: b.raw could not read.\",\"reason\":\"No such file or "
                                       "directory\"}\n");

    InputRecord collided;
    collided.input = "\"a.pcm\"";
    collided.output = "\"a.wav\"";
    collided.status = InputStatus::collided;
    collided.earlier = "\"a.raw\"";
    EXPECT_EQ(json_input_line(collided), "{\"input\":\"a.pcm\",\"output\":\"a.wav\",\"status\":\"collided\","
                                         "\"input_bytes\":null,\"earlier_input\":\"a.raw\"}\n");

    EXPECT_EQ(status_name(InputStatus::skipped), "skipped");
    // Positional values fill converted, failed, skipped, collided, input_bytes and interrupted in
    // that order, so reordering the members of RunCounts would change what this row means.
    EXPECT_EQ(json_summary_line({1, 0, 0, 0, 2, 3}),
              "{\"summary\":{\"converted\":1,\"failed\":0,\"skipped\":0,\"collided\":0,\"input_bytes\":2,"
              "\"interrupted\":3}}\n")
        << "the inputs an interruption cut off, where there are any";
    // With interrupted left at its default its key is absent, while failed, skipped and collided
    // print even at zero, as in the line above.
    EXPECT_EQ(json_summary_line({3, 1, 2, 1, 9000000000u}),
              "{\"summary\":{\"converted\":3,\"failed\":1,\"skipped\":2,\"collided\":1,\"input_bytes\":9000000000}}\n");
}

// removed has three states: true and false both print, and a record that never sets it, as in the
// test above, gets no such key. output is left out too where it is not set.
TEST(JsonLines, TheInputsTimeAndItsRemovalWhereTheyAreKnown)
{
    InputRecord removed;
    removed.input = "\"a.raw\"";
    removed.input_bytes = 4;
    removed.modified = "2026-12-01T09:15:00.123456789Z";
    removed.removed = true;
    EXPECT_EQ(json_input_line(removed), "{\"input\":\"a.raw\",\"status\":\"converted\",\"input_bytes\":4,"
                                        "\"modified\":\"2026-12-01T09:15:00.123456789Z\",\"removed\":true}\n");

    InputRecord kept;
    kept.input = "\"b.raw\"";
    kept.input_bytes = 4;
    kept.message = "Error: b.raw changed during the run; its output is in place, and it was not removed.";
    kept.removed = false;
    EXPECT_EQ(json_input_line(kept),
              "{\"input\":\"b.raw\",\"status\":\"converted\",\"input_bytes\":4,\"message\":\"Error: b.raw changed during "
              "the run; its output is in place, and it was not removed.\",\"removed\":false}\n");

    const RunCounts counts{.converted = 2, .skipped = 1, .input_bytes = 8, .removed = 1};
    EXPECT_EQ(json_summary_line(counts), "{\"summary\":{\"converted\":2,\"failed\":0,\"skipped\":1,\"collided\":0,"
                                         "\"input_bytes\":8,\"removed\":1}}\n");
}

// A run that ends for want of memory writes its summary into a buffer made ahead: the text
// must be the one the run prints otherwise, and one that does not fit must never go out cut.
TEST(Summaries, IntoAFixedBufferAsTheRunPrintsThem)
{
    constexpr std::uint64_t most = UINT64_MAX;
    const RunCounts cases[] = {
        {},
        {1, 0, 0, 0, 2, 3},
        {.converted = 2, .skipped = 1, .input_bytes = 8, .removed = 1},
        {most, most, most, most, most, most, most}, // the longest there can be
    };
    for (const RunCounts& counts : cases) {
        const std::string json = json_summary_line(counts);
        const std::string line = run_summary_line(counts, 12345.67);
        char into[summary_text_size];
        // The returned length leaves out the terminating zero. A mismatch stops the test, since
        // the next line reads the buffer as a string.
        ASSERT_EQ(json_summary_text(counts, into, sizeof into), json.size());
        EXPECT_EQ(std::string(into), json);
        ASSERT_EQ(run_summary_text(counts, 12345.67, into, sizeof into), line.size());
        EXPECT_EQ(std::string(into), line);

        // Exactly large enough, then one byte short.
        std::string exact(json.size() + 1, 'x');
        EXPECT_EQ(json_summary_text(counts, exact.data(), exact.size()), json.size());
        EXPECT_EQ(exact.c_str(), json);
        // A size of json.size() leaves no room for the terminating zero, so the writer returns 0
        // and makes the buffer an empty string.
        EXPECT_EQ(json_summary_text(counts, exact.data(), json.size()), 0u);
        EXPECT_EQ(exact[0], '\0') << "a summary cut short is no summary";
        exact.assign(line.size() + 1, 'x');
        EXPECT_EQ(run_summary_text(counts, 12345.67, exact.data(), exact.size()), line.size());
        EXPECT_EQ(exact.c_str(), line);
        EXPECT_EQ(run_summary_text(counts, 12345.67, exact.data(), line.size()), 0u);
        EXPECT_EQ(exact[0], '\0');
    }
    EXPECT_EQ(json_summary_line(cases[3]),
              "{\"summary\":{\"converted\":18446744073709551615,\"failed\":18446744073709551615,\"skipped\":"
              "18446744073709551615,\"collided\":18446744073709551615,\"input_bytes\":18446744073709551615,"
              "\"interrupted\":18446744073709551615,\"removed\":18446744073709551615}}\n");
}

} // namespace
