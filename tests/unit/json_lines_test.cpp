/*
 * Checks, byte for byte, the JSON text that reports on a run: names as JSON strings, one object on
 * a line for an input, and a summary object. An InputRecord holds its names already quoted, in the
 * form json_string gives, while message and reason go in as plain text and are quoted by
 * json_input_line. What a test leaves unset matters as much as what it sets, since it decides
 * which keys appear. The order of the keys is part of what is compared.
 */
#include "core/json_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonLines, NamesAreStringsThatLeadBackToTheirBytes)
{
    struct Case {
        const char* name;
        std::string given;
        std::string json;
    };
    // The literal after \xff is split because a hex escape takes in all hex digits that follow,
    // and b is one.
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

TEST(JsonLines, Utf16Names)
{
    EXPECT_EQ(json_string(std::u16string_view(u"a\u9332.raw")), "\"a\xE9\x8C\xB2.raw\"");
    // The pair 0xD83C 0xDFB5 has to be joined into one code point before it is written as four
    // UTF-8 bytes.
    EXPECT_EQ(json_string(std::u16string_view(u"\U0001F3B5")), "\"\xF0\x9F\x8E\xB5\"");
    // The closing 0 is needed: the view is built from a bare pointer and runs to the first zero.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_EQ(json_string(std::u16string_view(lone)), "\"a\\ud800b\\udc00\"");
    EXPECT_EQ(json_string(std::u16string_view(u"\"\n")), "\"\\\"\\n\"");
}

TEST(JsonLines, InputLinesAndTheSummary)
{
    InputRecord converted;
    converted.input = "\"a.raw\"";
    converted.output = "\"a.wav\"";
    converted.input_bytes = 4294967298u; // past 32 bits
    EXPECT_EQ(json_input_line(converted),
              "{\"input\":\"a.raw\",\"output\":\"a.wav\",\"status\":\"converted\",\"input_bytes\":4294967298}\n");

    // input_bytes stays unset and is written as null, which keeps an unknown size apart from a
    // size of 0.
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
    // removed is not set, so the summary has no such key.
    EXPECT_EQ(json_summary_line({.converted = 3, .failed = 1, .skipped = 2, .collided = 1, .input_bytes = 9000000000u}),
              "{\"summary\":{\"converted\":3,\"failed\":1,\"skipped\":2,\"collided\":1,\"input_bytes\":9000000000}}\n");
}

TEST(JsonLines, TheInputsTimeAndItsRemovalWhereTheyAreKnown)
{
    // Without an output the key is left out altogether, unlike input_bytes, which stays as null.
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
    // A false is still written; only an unset value drops the key.
    kept.removed = false;
    EXPECT_EQ(json_input_line(kept),
              "{\"input\":\"b.raw\",\"status\":\"converted\",\"input_bytes\":4,\"message\":\"Error: b.raw changed during "
              "the run; its output is in place, and it was not removed.\",\"removed\":false}\n");

    const RunCounts counts{.converted = 2, .skipped = 1, .input_bytes = 8, .removed = 1};
    EXPECT_EQ(json_summary_line(counts), "{\"summary\":{\"converted\":2,\"failed\":0,\"skipped\":1,\"collided\":0,"
                                         "\"input_bytes\":8,\"removed\":1}}\n");
}

} // namespace
