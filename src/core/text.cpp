/*
 * Turns file names, messages and run counts into output text: names quoted for a shell, and JSON
 * lines for scripts. utf8_length is the shared judge of valid UTF-8: shown_name reaches it through
 * text_length, which picks the test by encoding, and json_string uses it to decide which bytes
 * pass and which are escaped. The JSON lines are built from fields in a fixed order; names arrive
 * there already encoded, while messages are encoded on the way in. The functions keep no state
 * between calls.
 */
#include "core/text.h"

#include <cstdio>

// ASCII also gives 0, so callers deal with bytes below 0x80 before they ask. The lead byte fixes
// the length and narrows the range of the second byte; later ones need only be continuation bytes.
std::size_t utf8_length(std::string_view rest)
{
    if (rest.empty()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    const unsigned char first = byte(0);
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so leads start at 0xC2.
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
        // would encode a surrogate: ED A0 80 would be U+D800 and gives 0.
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        // F0 needs 0x90 or more to reach U+10000, and F4 at most 0x8F to stay within U+10FFFF.
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test comes first, so that byte(1) and the loop below do not index past the end of a
    // cut-off sequence.
    if (rest.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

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
    // A byte past the end reads as 0, which lies in no trail-byte range below, so a cut-off
    // multibyte character is not taken as text.
    const auto at = [&](std::size_t i) -> unsigned { return i < rest.size() ? static_cast<unsigned char>(rest[i]) : 0u; };
    const unsigned first = at(0);
    if (first < 0x80) {
        return is_control(first) ? 0 : 1;
    }
    switch (encoding) {
    case NameEncoding::controls_only:
        // Multibyte characters pass through byte by byte here, each byte counting as text.
        return 1;
    case NameEncoding::utf8:
        // U+0080 to U+009F are controls; U+2028 and U+2029 end lines for many readers (Python's
        // splitlines, JavaScript), so a name holding one is quoted like one holding a line break.
        if ((first == 0xC2 && at(1) < 0xA0) || (first == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9))) {
            return 0;
        }
        return utf8_length(rest);
    case NameEncoding::shift_jis:
        if (in(first, 0xA1, 0xDF)) {
            return 1; // half-width katakana
        }
        // Lead and trail are taken together because the trail may have an ASCII value: 0x83 0x5C
        // is one character, and its 0x5C is not read as a backslash.
        if ((in(first, 0x81, 0x9F) || in(first, 0xE0, 0xFC)) && rest.size() >= 2 &&
            (in(at(1), 0x40, 0x7E) || in(at(1), 0x80, 0xFC))) {
            return 2;
        }
        return 0;
    case NameEncoding::euc_jp:
        // 0x8E introduces two-byte half-width katakana and 0x8F a three-byte character; both lie
        // outside the 0xA1 to 0xFE leads tested last.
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

void append_escaped(std::string& shown, unsigned char byte)
{
    static constexpr char letters[] = "abtnvfr"; // \a (7) to \r (13)
    shown += '\\';
    if (in(byte, 7, 13)) {
        shown += letters[byte - 7];
        return;
    }
    // Exactly three octal digits, from the top two bits and then three and three: 0xFF gives \377
    // and 0x01 gives \001.
    shown += static_cast<char>('0' + (byte >> 6));
    shown += static_cast<char>('0' + (byte >> 3 & 7));
    shown += static_cast<char>('0' + (byte & 7));
}

} // namespace

std::string shown_name(std::string_view name, NameEncoding encoding)
{
    // A leading quote forces quoting, so that a name which itself looks like a quoted form cannot
    // be confused with one. The loop stops at the first byte that is not text.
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
            // Closes the plain quotes and opens $'...' once for a run of escaped bytes: a, 0x01,
            // 0x02 give 'a'$'\001\002'.
            shown += escaping ? "" : "'$'";
            escaping = true;
            append_escaped(shown, static_cast<unsigned char>(name[at]));
            // Moves one byte, not one character: in UTF-8 the two bytes of U+0085 come out as
            // \302\205, since the second starts no character either.
            ++at;
            continue;
        }
        if (escaping) {
            // The first quote closes $'...' and the second opens plain quotes for the text that
            // follows.
            shown += "''";
            escaping = false;
        }
        // A quote cannot stand inside single quotes, so it closes them, adds an escaped one and
        // opens them again.
        shown += name[at] == '\'' ? std::string_view("'\\''") : name.substr(at, length);
        at += length;
    }
    // Closes whichever form is open, as both end in the same quote.
    shown += '\'';
    return shown;
}

namespace {

void append_escape(std::string& out, unsigned value)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += hex[value >> shift & 15];
    }
}

// Appends an ASCII character, escaped where JSON wants it.
void append_ascii(std::string& out, char c)
{
    switch (c) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        // JSON requires escapes below 0x20 only; 0x7F is escaped as well, so that no ASCII control
        // character comes out raw.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            append_escape(out, static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
}

// `line` must already hold its opening brace: a size of 1 means no field yet, so no comma. Key and
// value go in as they are, so the value must be complete JSON.
void append_field(std::string& line, std::string_view key, std::string_view json_value)
{
    line += line.size() > 1 ? ",\"" : "\"";
    line += key;
    line += "\":";
    line += json_value;
}

} // namespace

// The lead byte carries the top bits and each later byte six more: U+00E9 gives 0xC0 | 3 and 0x80
// | 0x29, that is C3 A9. The code is not checked, so callers must keep surrogates out.
void append_utf8(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string json_string(std::string_view name)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < name.size();) {
        const auto byte = static_cast<unsigned char>(name[at]);
        if (byte < 0x80) {
            append_ascii(out, name[at]);
            // A length of 0 sends this byte alone to the last branch, and the next byte is judged
            // afresh.
            ++at;
        } else if (const std::size_t length = utf8_length(name.substr(at))) {
            // U+2028 and U+2029 as escapes: a reader that splits the stream at them (Python's
            // splitlines) must still see one record a line.
            const bool line_end = length == 3 && byte == 0xE2 && name[at + 1] == '\x80' &&
                                  (name[at + 2] == '\xA8' || name[at + 2] == '\xA9');
            if (line_end) {
                append_escape(out, name[at + 2] == '\xA8' ? 0x2028u : 0x2029u);
            } else {
                out += name.substr(at, length);
            }
            at += length;
        } else {
            append_escape(out, 0xDC00u + byte);
            ++at;
        }
    }
    out += '"';
    return out;
}

std::string json_string(std::u16string_view name)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < name.size(); ++at) {
        const char16_t unit = name[at];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        // A pair counts only when a low surrogate follows directly: D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = U+1F600. A high surrogate at the end falls to the next branch.
        if (high && at + 1 < name.size() && name[at + 1] >= 0xDC00 && name[at + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{name[at + 1]} - 0xDC00));
            ++at;
        } else if ((unit >= 0xD800 && unit <= 0xDFFF) || unit == 0x2028 || unit == 0x2029) {
            append_escape(out, unit); // a lone surrogate, or a line's end to some readers
        } else if (unit < 0x80) {
            append_ascii(out, static_cast<char>(unit));
        } else {
            append_utf8(out, unit);
        }
    }
    out += '"';
    return out;
}

std::string_view status_name(InputStatus status)
{
    switch (status) {
    case InputStatus::converted:
        return "converted";
    case InputStatus::failed:
        return "failed";
    case InputStatus::skipped:
        return "skipped";
    case InputStatus::collided:
        return "collided";
    }
    // Reached only by a value outside the enum; without a default case, a compiler can warn when a
    // new status is not handled.
    return "failed";
}

std::string json_input_line(const InputRecord& record)
{
    std::string line = "{";
    // Encoding the name again would double its quotes and escapes. It must not be empty, or the
    // field would have no value.
    append_field(line, "input", record.input);
    if (!record.output.empty()) {
        append_field(line, "output", record.output);
    }
    std::string status = "\"";
    status += status_name(record.status);
    status += '"';
    append_field(line, "status", status);
    // Written even when unknown, as null, so that a reader can tell that from a size of 0.
    append_field(line, "input_bytes", record.input_bytes ? std::to_string(*record.input_bytes) : "null");
    if (!record.message.empty()) {
        append_field(line, "message", json_string(record.message));
    }
    if (!record.reason.empty()) {
        append_field(line, "reason", json_string(record.reason));
    }
    if (!record.earlier.empty()) {
        append_field(line, "earlier_input", record.earlier);
    }
    if (!record.modified.empty()) {
        append_field(line, "modified", json_string(record.modified));
    }
    // Three states: no value leaves the field out, while false still writes it.
    if (record.removed) {
        append_field(line, "removed", *record.removed ? "true" : "false");
    }
    line += "}\n";
    return line;
}

std::size_t json_summary_text(const RunCounts& counts, char* into, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    // %llu needs exactly unsigned long long, which std::uint64_t is not on every platform.
    const auto number = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
    std::size_t length = 0;
    // snprintf returns the length it wanted, without the NUL, even when it cut the text. The
    // strict comparison keeps room for the NUL: with a size of 10, a total of 9 fits and 10 does
    // not. A miss sets `length` to `size`, which makes the later steps skip.
    const auto add = [&](int added) {
        const bool fits = added >= 0 && length + static_cast<std::size_t>(added) < size;
        length = fits ? length + static_cast<std::size_t>(added) : size;
    };
    add(std::snprintf(into, size, "{\"summary\":{\"converted\":%llu,\"failed\":%llu,\"skipped\":%llu,\"collided\":%llu,"
                                  "\"input_bytes\":%llu",
                      number(counts.converted), number(counts.failed), number(counts.skipped), number(counts.collided),
                      number(counts.input_bytes)));
    if (counts.interrupted != 0 && length < size) { // only where a run was cut off
        add(std::snprintf(into + length, size - length, ",\"interrupted\":%llu", number(counts.interrupted)));
    }
    if (counts.removed && length < size) {
        add(std::snprintf(into + length, size - length, ",\"removed\":%llu", number(*counts.removed)));
    }
    if (length < size) {
        add(std::snprintf(into + length, size - length, "}}\n"));
    }
    // A cut-off line would be broken JSON, so none of it is left to print.
    if (length >= size) {
        into[0] = '\0';
        return 0;
    }
    return length;
}

std::string json_summary_line(const RunCounts& counts)
{
    char line[summary_text_size];
    // The returned length sets the string's size, so a line that did not fit gives an empty
    // string.
    return {line, json_summary_text(counts, line, sizeof line)};
}
