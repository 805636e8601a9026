#include "size_report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SizeReport, FormFollowsWhereStandardOutputGoes)
{
    struct Case {
        StandardOutput kind;
        ReportForm form;
    };
    // Scripts read the Shift_JIS bytes with no line break; only a person at a terminal gets
    // the terminal's encoding and a line of its own.
    const Case cases[] = {
        {StandardOutput::not_terminal, ReportForm::shift_jis},
        {StandardOutput::utf8_terminal, ReportForm::utf8_line},
        {StandardOutput::other_terminal, ReportForm::shift_jis_line},
        {StandardOutput::windows_console, ReportForm::utf8_console_line},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_report_form(c.kind), c.form) << static_cast<int>(c.kind);
    }
}

TEST(SizeReport, TextInEachForm)
{
    // "ファイルのサイズ:64000 バイト" in code page 932 and in UTF-8, written out byte by byte.
    const std::string shift_jis = "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xCC\x83\x54\x83\x43\x83\x59"
                                  ":64000 \x83\x6F\x83\x43\x83\x67";
    const std::string utf8 = "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB\xE3\x81\xAE\xE3\x82\xB5\xE3\x82\xA4"
                             "\xE3\x82\xBA:64000 \xE3\x83\x90\xE3\x82\xA4\xE3\x83\x88";
    EXPECT_EQ(size_report(ReportForm::shift_jis, 64000), shift_jis);
    EXPECT_EQ(size_report(ReportForm::shift_jis_line, 64000), shift_jis + "\n");
    EXPECT_EQ(size_report(ReportForm::utf8_line, 64000), utf8 + "\n");
    EXPECT_EQ(size_report(ReportForm::utf8_console_line, 64000), utf8 + "\n");
}

TEST(SizeReport, LengthInPlainDecimal)
{
    EXPECT_EQ(size_report(ReportForm::shift_jis, 0).substr(16), ":0 \x83\x6F\x83\x43\x83\x67");
    EXPECT_EQ(size_report(ReportForm::shift_jis, 4294967257).substr(16), ":4294967257 \x83\x6F\x83\x43\x83\x67");
}

} // namespace
