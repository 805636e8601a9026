// The size report that a successful run prints: "ファイルのサイズ:N バイト", in the form that
// suits where the standard output goes. Pure: no streams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Where the standard output goes, as far as the report's form depends on it.
enum class StandardOutput {
    not_terminal,    // a pipe, a file, the null device: what scripts read
    utf8_terminal,   // a terminal whose locale's codeset is UTF-8
    other_terminal,  // a terminal in any other codeset, or none: taken to be UTF-8, as terminals are now
    shift_jis_terminal, // a terminal whose codeset is Shift_JIS (code page 932)
    euc_jp_terminal,    // a terminal whose codeset is EUC-JP
    windows_console, // a Windows console, which takes UTF-16 whatever its code page
};

enum class ReportForm {
    shift_jis,         // the bytes scripts have always read: Shift_JIS, no line break
    shift_jis_line,    // the same, ending the line
    utf8_line,         // UTF-8, ending the line
    utf8_console_line, // UTF-8 text for the console's own call, ending the line
    euc_jp_line,       // EUC-JP, ending the line
};

// Returns the kind of terminal whose locale names `codeset` (as nl_langinfo gives it; empty
// where the locale could not be set). A C or POSIX locale, or one that is not installed, says
// ASCII though the terminal behind it nearly always takes UTF-8, so these count as UTF-8.
StandardOutput terminal_for_codeset(std::string_view codeset);

// Returns the form of the report for a standard output of `kind`. Anything but a terminal
// gets the Shift_JIS bytes unchanged.
ReportForm choose_report_form(StandardOutput kind);

// Returns the report for an input of `length` bytes in `form`.
std::string size_report(ReportForm form, std::uint64_t length);
