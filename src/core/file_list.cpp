#include "core/file_list.h"

#include "core/text.h"

#include <algorithm>

namespace {

// The code point of the valid UTF-8 sequence of `length` bytes at the start of `bytes`.
char32_t decoded(std::string_view bytes, std::size_t length)
{
    static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t code = static_cast<unsigned char>(bytes[0]) & lead_bits[length];
    for (std::size_t at = 1; at < length; ++at) {
        code = code << 6 | (static_cast<unsigned char>(bytes[at]) & 0x3F);
    }
    return code;
}

// Whether Windows takes `code` in a name: no control character, none of the marks that its
// file systems refuse. "?" is allowed only in the "\\?\" that begins a long path; ":" stays
// for drives and streams, "\" and "/" for folders.
bool windows_takes(char32_t code, std::u32string_view seen)
{
    if (code < 0x20) {
        return false;
    }
    switch (code) {
    case '<':
    case '>':
    case '"':
    case '|':
    case '*':
        return false;
    case '?':
        return seen.size() == 2 && (seen == U"\\\\" || seen == U"//");
    default:
        return true;
    }
}

template <class Char>
void append_utf16(std::basic_string<Char>& names, char32_t code)
{
    if (code < 0x10000) {
        names += static_cast<Char>(code);
        return;
    }
    code -= 0x10000;
    names += static_cast<Char>(0xD800 + (code >> 10));
    names += static_cast<Char>(0xDC00 + (code & 0x3FF));
}

// Appends one entry's name as Windows takes it; a fault where it is none.
template <class Char>
ListFault append_windows_name(std::string_view entry, std::basic_string<Char>& names)
{
    std::u32string seen; // the first code points, for the "\\?\" prefix
    for (std::size_t at = 0; at < entry.size();) {
        std::size_t length = 1;
        char32_t code = static_cast<unsigned char>(entry[at]);
        if (code >= 0x80) {
            length = utf8_length(entry.substr(at));
            if (length == 0) {
                return ListFault::not_utf8;
            }
            code = decoded(entry.substr(at), length);
        }
        if (!windows_takes(code, seen)) {
            return ListFault::not_a_windows_name;
        }
        if (seen.size() < 4) {
            seen += code;
        }
        append_utf16(names, code);
        at += length;
    }
    return ListFault::none;
}

template <class Char>
ListFault append_name(std::string_view entry, ListForm form, std::basic_string<Char>& names)
{
    if (!form.nul_separated && entry.find('\0') != entry.npos) {
        return ListFault::nul_in_line;
    }
    if (form.windows_names) {
        return append_windows_name(entry, names);
    }
    for (const char byte : entry) {
        names += static_cast<Char>(static_cast<unsigned char>(byte));
    }
    return ListFault::none;
}

// The UTF-8 of `units`, UTF-16 little-endian bytes: a lone surrogate (which UTF-8 cannot
// carry) or a stray last byte becomes the byte FF, which no UTF-8 holds, so that its line is
// refused as no text; NUL units and line breaks stay where they were.
std::string utf8_of_utf16(std::string_view units)
{
    std::string text;
    text.reserve(units.size());
    const auto unit = [&](std::size_t at) {
        return static_cast<char32_t>(static_cast<unsigned char>(units[at]) | static_cast<unsigned char>(units[at + 1]) << 8);
    };
    for (std::size_t at = 0; at < units.size(); at += 2) {
        if (at + 1 == units.size()) {
            text += '\xFF';
            break;
        }
        char32_t code = unit(at);
        if (code >= 0xD800 && code <= 0xDBFF && at + 3 < units.size() && unit(at + 2) >= 0xDC00 && unit(at + 2) <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(at + 2) - 0xDC00);
            at += 2;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            text += '\xFF';
            continue;
        }
        append_utf8(text, code);
    }
    return text;
}

} // namespace

template <class Char>
ListReading read_file_list(std::string_view list, ListForm form, std::basic_string<Char>& names)
{
    static constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    static constexpr std::string_view utf16_mark = "\xFF\xFE";
    std::string transcoded;
    if (form.windows_names && list.substr(0, utf16_mark.size()) == utf16_mark) {
        transcoded = utf8_of_utf16(list.substr(utf16_mark.size()));
        list = transcoded;
    } else if (form.windows_names && list.substr(0, byte_order_mark.size()) == byte_order_mark) {
        list.remove_prefix(byte_order_mark.size());
    }
    const char separator = form.nul_separated ? '\0' : '\n';
    ListReading reading;
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = std::min(list.find(separator, start), list.size());
        std::string_view entry = list.substr(start, end - start);
        start = end + 1;
        ++reading.entry;
        if (!form.nul_separated && !entry.empty() && entry.back() == '\r') {
            entry.remove_suffix(1);
        }
        if (entry.empty()) {
            continue;
        }
        if ((reading.fault = append_name(entry, form, names)) != ListFault::none) {
            return reading;
        }
        names += Char{0};
        ++reading.count;
    }
    reading.entry = 0;
    return reading;
}

template ListReading read_file_list<char>(std::string_view, ListForm, std::string&);
template ListReading read_file_list<char16_t>(std::string_view, ListForm, std::u16string&);
template ListReading read_file_list<wchar_t>(std::string_view, ListForm, std::wstring&);
