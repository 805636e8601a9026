// Names and lines as sm2wav writes them, for a person and for a script. Pure.
//
// Shown names: as they are where they can only be read one way, quoted and escaped as a POSIX
// shell reads them where they hold a control character or a byte that is not text in their
// encoding. Then one converted file gives exactly one line, a name cannot move the cursor or
// recolour a terminal, and every shown name leads back to its file's bytes.
//
// The lines of --json: one JSON object per input, then one with the counts, each on a line of
// its own, in UTF-8 whatever the locale. What scripts should parse.
#pragma once

#include "core/types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Returns the length of the valid UTF-8 sequence that starts `rest` with a byte past ASCII
// (2 to 4), or 0 where none does: no overlong form, no surrogate, nothing past U+10FFFF.
std::size_t utf8_length(std::string_view rest);

// Appends the UTF-8 form of `code`, a Unicode scalar value, to `out`.
void append_utf8(std::string& out, char32_t code);

// The encoding that names are read in: the locale's codeset (the C and POSIX locales, and
// one that is not installed, taken as UTF-8, as terminals are now), or, for Windows' ANSI
// code pages, where every byte past ASCII is text, control characters alone.
enum class NameEncoding {
    utf8,
    shift_jis, // code page 932
    euc_jp,
    controls_only,
};

// Returns `name` as it is when it holds only text (no C0 or C1 control character, no byte
// that is not text in `encoding`) and does not begin with "'"; otherwise the whole name in
// single quotes, a quote as '\'' and every other character that is not text as $'\n' or
// $'\377', so that a POSIX shell reads the quoted form back as the name's bytes:
// "a\nb" -> 'a'$'\n''b'.
std::string shown_name(std::string_view name, NameEncoding encoding);

// Returns `name` as a JSON string, quotes included. UTF-8 bytes pass as text; a byte that is
// not part of valid UTF-8 becomes the escape of the lone surrogate U+DC00 + byte (the form of
// Python's "surrogateescape", which os.fsencode turns back into the byte), so that the line
// stays valid JSON and the name still leads back to its file's exact bytes.
std::string json_string(std::string_view name);

// The same for a UTF-16 name (Windows): a lone surrogate, which no valid UTF-8 can carry, is
// written as its \uXXXX escape.
std::string json_string(std::u16string_view name);

// The same for a UTF-16 name held in wchar_t (Windows); where wchar_t is wider, a name is
// never held so.
inline std::string json_string(std::wstring_view name)
{
    std::u16string units;
    units.reserve(name.size());
    for (const wchar_t unit : name) {
        units += static_cast<char16_t>(unit);
    }
    return json_string(std::u16string_view(units));
}

// How an input ended, as --json names it.
enum class InputStatus { converted, failed, skipped, collided };

// Returns the name of `status` in --json: "converted", "failed", "skipped", "collided".
std::string_view status_name(InputStatus status);

// One input's line. Names are JSON strings already (json_string); empty ones are left out.
struct InputRecord {
    std::string_view input;
    std::string_view output;
    InputStatus status = InputStatus::converted;
    std::optional<std::uint64_t> input_bytes; // unknown where the input could not be measured
    std::string_view message;                 // a failure's or a collision's message, as printed
    std::string_view reason;                  // the system's reason for a failure, where one is known
    std::string_view earlier;                 // a collision's earlier input
    std::string_view modified;                // the input's modification time (iso8601_utc), where it is a file
    std::optional<bool> removed{};            // with --rm: whether the input was removed
};

// Returns the line for one input, ending in "\n".
std::string json_input_line(const InputRecord& record);

// Returns the last line, {"summary": {...}}, ending in "\n".
std::string json_summary_line(const RunCounts& counts);

// Writes that line into `into`, of `size` bytes, with a final NUL, and returns its length; 0
// (and an empty text) where it does not fit. Allocates nothing.
std::size_t json_summary_text(const RunCounts& counts, char* into, std::size_t size);
