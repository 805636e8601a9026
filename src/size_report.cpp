/*
 * Chooses the encoding and line end of the size message from where standard output goes, then
 * joins a fixed head, the decimal length and a fixed tail in that encoding.
 */
#include "size_report.h"

namespace {

// "ファイルのサイズ:" and " バイト" in Shift_JIS (code page 932) and in UTF-8.
constexpr const char* shift_jis_head = "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xCC\x83\x54\x83\x43\x83\x59:";
constexpr const char* shift_jis_tail = " \x83\x6F\x83\x43\x83\x67";
constexpr const char* utf8_head = "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB\xE3\x81\xAE"
                                  "\xE3\x82\xB5\xE3\x82\xA4\xE3\x82\xBA:";
constexpr const char* utf8_tail = " \xE3\x83\x90\xE3\x82\xA4\xE3\x83\x88";

} // namespace

ReportForm choose_report_form(StandardOutput kind)
{
    switch (kind) {
    case StandardOutput::utf8_terminal:
        return ReportForm::utf8_line;
    case StandardOutput::other_terminal:
        return ReportForm::shift_jis_line;
    case StandardOutput::windows_console:
        return ReportForm::utf8_console_line;
    case StandardOutput::not_terminal:
        // Leaves the switch for the return below, which also answers a value outside the
        // enumerators.
        break;
    }
    return ReportForm::shift_jis;
}

std::string size_report(ReportForm form, std::uint64_t length)
{
    // The two UTF-8 forms build identical bytes; telling them apart is left to the caller.
    const bool shift_jis = form == ReportForm::shift_jis || form == ReportForm::shift_jis_line;
    std::string report = shift_jis ? shift_jis_head : utf8_head;
    report += std::to_string(length);
    report += shift_jis ? shift_jis_tail : utf8_tail;
    // Output that is not a terminal gets the bare text, without a line break.
    if (form != ReportForm::shift_jis) {
        report += '\n';
    }
    return report;
}
