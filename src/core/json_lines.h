// The lines of --json: one JSON object per input, then one with the counts, each on a line of
// its own, in UTF-8 whatever the locale. What scripts should parse. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The counts of a run, for its last line.
struct RunCounts {
    std::uint64_t converted = 0;
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;
    std::uint64_t collided = 0;
    std::uint64_t input_bytes = 0; // of the inputs converted
    std::optional<std::uint64_t> removed{}; // with --rm: the inputs removed
};

// Returns the last line, {"summary": {...}}, ending in "\n".
std::string json_summary_line(const RunCounts& counts);
