/*
 * Builds the size report in the encoding that its destination takes. A terminal's codeset name is
 * first turned into a kind of output, the kind into a report form, and the form selects the fixed
 * bytes put around the decimal length. The three steps share no state, and each gives an answer
 * for any input.
 */
#include "core/size_report.h"

#include "core/names.h"

#include <algorithm>

namespace {

// "ファイルのサイズ:" and " バイト" in Shift_JIS (code page 932) and in UTF-8.
constexpr const char* shift_jis_head = "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xCC\x83\x54\x83\x43\x83\x59:";
constexpr const char* shift_jis_tail = " \x83\x6F\x83\x43\x83\x67";
constexpr const char* utf8_head = "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB\xE3\x81\xAE"
                                  "\xE3\x82\xB5\xE3\x82\xA4\xE3\x82\xBA:";
constexpr const char* utf8_tail = " \xE3\x83\x90\xE3\x82\xA4\xE3\x83\x88";
constexpr const char* euc_jp_head = "\xA5\xD5\xA5\xA1\xA5\xA4\xA5\xEB\xA4\xCE\xA5\xB5\xA5\xA4\xA5\xBA:";
constexpr const char* euc_jp_tail = " \xA5\xD0\xA5\xA4\xA5\xC8";

// Codeset names compared without case, hyphens or underscores: "Shift_JIS", "SJIS",
// "eucJP" and "EUC-JP" are spelt in many ways across C libraries.
std::string folded(std::string_view name)
{
    std::string result;
    for (const char c : name) {
        if (c != '-' && c != '_') {
            result += ascii_lower(c);
        }
    }
    return result;
}

} // namespace

StandardOutput terminal_for_codeset(std::string_view codeset)
{
    const std::string name = folded(codeset);
    // These must be spelt as folded leaves them, in lower case without hyphens or underscores:
    // "Windows-31J" is looked up as "windows31j".
    const std::string_view shift_jis_names[] = {"shiftjis", "sjis", "cp932", "windows31j", "ms932", "mskanji"};
    if (std::find(std::begin(shift_jis_names), std::end(shift_jis_names), name) != std::end(shift_jis_names)) {
        return StandardOutput::shift_jis_terminal;
    }
    if (name == "eucjp" || name == "ujis") {
        return StandardOutput::euc_jp_terminal;
    }
    // The whole name must match, so an empty codeset ends as other_terminal, which
    // choose_report_form treats like UTF-8.
    return name == "utf8" ? StandardOutput::utf8_terminal : StandardOutput::other_terminal;
}

ReportForm choose_report_form(StandardOutput kind)
{
    switch (kind) {
    case StandardOutput::utf8_terminal:
    case StandardOutput::other_terminal:
        return ReportForm::utf8_line;
    case StandardOutput::shift_jis_terminal:
        return ReportForm::shift_jis_line;
    case StandardOutput::euc_jp_terminal:
        return ReportForm::euc_jp_line;
    case StandardOutput::windows_console:
        return ReportForm::utf8_console_line;
    // Leaves the switch for the plain Shift_JIS form below, the one without a line break.
    case StandardOutput::not_terminal:
        break;
    }
    return ReportForm::shift_jis;
}

std::string size_report(ReportForm form, std::uint64_t length)
{
    const bool shift_jis = form == ReportForm::shift_jis || form == ReportForm::shift_jis_line;
    const bool euc_jp = form == ReportForm::euc_jp_line;
    // Both UTF-8 forms fall through to the last choice and get identical bytes; they differ only
    // in how the caller is to write them.
    std::string report = shift_jis ? shift_jis_head : euc_jp ? euc_jp_head : utf8_head;
    report += std::to_string(length);
    report += shift_jis ? shift_jis_tail : euc_jp ? euc_jp_tail : utf8_tail;
    // Scripts read the plain form byte for byte, so nothing may be added to it.
    if (form != ReportForm::shift_jis) {
        report += '\n';
    }
    return report;
}
