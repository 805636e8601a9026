#include "core/size_report.h"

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
        {StandardOutput::other_terminal, ReportForm::utf8_line},
        {StandardOutput::shift_jis_terminal, ReportForm::shift_jis_line},
        {StandardOutput::euc_jp_terminal, ReportForm::euc_jp_line},
        {StandardOutput::windows_console, ReportForm::utf8_console_line},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_report_form(c.kind), c.form) << static_cast<int>(c.kind);
    }
}

TEST(SizeReport, TerminalFollowsTheCodeset)
{
    struct Case {
        const char* codeset;
        StandardOutput kind;
    };
    // As glibc and other C libraries spell them. A locale that could not be set (empty) and the
    // C locale's ASCII are taken for the UTF-8 that terminals nearly always are.
    const Case cases[] = {
        {"UTF-8", StandardOutput::utf8_terminal},       {"utf8", StandardOutput::utf8_terminal},
        {"", StandardOutput::other_terminal},           {"ANSI_X3.4-1968", StandardOutput::other_terminal},
        {"US-ASCII", StandardOutput::other_terminal},   {"ISO-8859-1", StandardOutput::other_terminal},
        {"SHIFT_JIS", StandardOutput::shift_jis_terminal}, {"SJIS", StandardOutput::shift_jis_terminal},
        {"CP932", StandardOutput::shift_jis_terminal},  {"WINDOWS-31J", StandardOutput::shift_jis_terminal},
        {"EUC-JP", StandardOutput::euc_jp_terminal},    {"eucJP", StandardOutput::euc_jp_terminal},
        {"EUC-KR", StandardOutput::other_terminal},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(terminal_for_codeset(c.codeset), c.kind) << c.codeset;
        EXPECT_EQ(choose_report_form(terminal_for_codeset(c.codeset)) == ReportForm::shift_jis, false) << c.codeset;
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
    const std::string euc_jp = "\xA5\xD5\xA5\xA1\xA5\xA4\xA5\xEB\xA4\xCE\xA5\xB5\xA5\xA4\xA5\xBA"
                               ":64000 \xA5\xD0\xA5\xA4\xA5\xC8";
    EXPECT_EQ(size_report(ReportForm::euc_jp_line, 64000), euc_jp + "\n");
}

TEST(SizeReport, LengthInPlainDecimal)
{
    EXPECT_EQ(size_report(ReportForm::shift_jis, 0).substr(16), ":0 \x83\x6F\x83\x43\x83\x67");
    EXPECT_EQ(size_report(ReportForm::shift_jis, 4294967257).substr(16), ":4294967257 \x83\x6F\x83\x43\x83\x67");
}

} // namespace
