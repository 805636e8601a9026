/*
 * Scans a name one character at a time and returns it unchanged if every character is text and it
 * does not begin with a quote. Otherwise a second pass over the same bytes builds the quoted form,
 * switching between '...' for text and $'...' for escapes. Both passes take their steps from
 * text_length, so they agree on what is text. No state outlives a call.
 */
#include "core/name_quoting.h"

#include <cstddef>
#include <cstdint>

namespace {

bool is_control(unsigned byte)
{
    return byte < 0x20 || byte == 0x7F;
}

bool in(unsigned byte, unsigned low, unsigned high)
{
    return byte >= low && byte <= high;
}

// The length of the character at the start of `rest` when it is text in `encoding`, or 0
// when its first byte is a control character or no character's start.
std::size_t text_length(std::string_view rest, NameEncoding encoding)
{
    // Past the end this gives 0, which lies below every range tested here, so a character cut
    // short by the end of the name fails its check.
    const auto at = [&](std::size_t i) -> unsigned { return i < rest.size() ? static_cast<unsigned char>(rest[i]) : 0u; };
    const unsigned first = at(0);
    if (first < 0x80) {
        return is_control(first) ? 0 : 1;
    }
    switch (encoding) {
    case NameEncoding::controls_only:
        return 1;
    case NameEncoding::utf8: {
        // The second byte's range is narrower after some lead bytes: that rules out overlong
        // forms, surrogates and code points past U+10FFFF. U+0080 to U+009F are controls.
        std::size_t length = 0;
        unsigned low = 0x80, high = 0xBF;
        if (in(first, 0xC2, 0xDF)) {
            length = 2;
            low = first == 0xC2 ? 0xA0 : 0x80;
        } else if (in(first, 0xE0, 0xEF)) {
            length = 3;
            low = first == 0xE0 ? 0xA0 : 0x80;
            high = first == 0xED ? 0x9F : 0xBF;
        } else if (in(first, 0xF0, 0xF4)) {
            length = 4;
            low = first == 0xF0 ? 0x90 : 0x80;
            high = first == 0xF4 ? 0x8F : 0xBF;
        } else {
            return 0;
        }
        if (!in(at(1), low, high) || rest.size() < length) {
            return 0;
        }
        for (std::size_t i = 2; i < length; ++i) {
            if (!in(at(i), 0x80, 0xBF)) {
                return 0;
            }
        }
        return length;
    }
    case NameEncoding::shift_jis:
        if (in(first, 0xA1, 0xDF)) {
            return 1; // half-width katakana
        }
        // The second byte may be 0x5C, the backslash; taking both bytes as one character keeps it
        // from being looked at alone.
        if ((in(first, 0x81, 0x9F) || in(first, 0xE0, 0xFC)) && rest.size() >= 2 &&
            (in(at(1), 0x40, 0x7E) || in(at(1), 0x80, 0xFC))) {
            return 2;
        }
        return 0;
    case NameEncoding::euc_jp:
        if (first == 0x8E && rest.size() >= 2 && in(at(1), 0xA1, 0xDF)) {
            return 2;
        }
        if (first == 0x8F && rest.size() >= 3 && in(at(1), 0xA1, 0xFE) &&
            in(at(2), 0xA1, 0xFE)) {
            return 3;
        }
        if (in(first, 0xA1, 0xFE) && rest.size() >= 2 && in(at(1), 0xA1, 0xFE)) {
            return 2;
        }
        return 0;
    }
    return 0;
}

// Writes a letter escape for bytes 7 to 13, else three octal digits: 0x1B gives \033.
void append_escaped(std::string& shown, unsigned char byte)
{
    static constexpr char letters[] = "abtnvfr"; // \a (7) to \r (13)
    shown += '\\';
    if (in(byte, 7, 13)) {
        shown += letters[byte - 7];
        return;
    }
    shown += static_cast<char>('0' + (byte >> 6));
    shown += static_cast<char>('0' + (byte >> 3 & 7));
    shown += static_cast<char>('0' + (byte & 7));
}

} // namespace

std::string shown_name(std::string_view name, NameEncoding encoding)
{
    // A plain name with a leading quote could be mistaken for the quoted form. An empty name stays
    // empty.
    bool plain = name.empty() || name.front() != '\'';
    for (std::size_t at = 0; plain && at < name.size();) {
        const std::size_t length = text_length(name.substr(at), encoding);
        plain = length != 0;
        at += length;
    }
    if (plain) {
        return std::string(name);
    }
    std::string shown = "'";
    bool escaping = false; // inside $'...'
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = text_length(name.substr(at), encoding);
        if (length == 0) {
            // Closes '...' and opens $'...'; a run of escaped bytes shares one such section.
            shown += escaping ? "" : "'$'";
            escaping = true;
            append_escaped(shown, static_cast<unsigned char>(name[at]));
            // Only one byte is passed, so text after a broken lead byte survives: in UTF-8, E3 41
            // becomes ''$'\343''A'.
            ++at;
            continue;
        }
        if (escaping) {
            shown += "''";
            escaping = false;
        }
        // A quote closes the section, stands escaped, and reopens it, which holds only because
        // $'...' was ended above.
        shown += name[at] == '\'' ? std::string_view("'\\''") : name.substr(at, length);
        at += length;
    }
    shown += '\'';
    return shown;
}
