// The output name that a run given only its input writes to.
#pragma once

#include <string>
#include <string_view>

// Returns `input` with the extension of its last path component replaced by ".wav", or ".wav"
// appended where that component has none; a leading dot starts a hidden name, not an
// extension. `separators` are the characters that end a directory part of the path.
template <class Char>
std::basic_string<Char> wav_path_beside(std::basic_string_view<Char> input, std::basic_string_view<Char> separators)
{
    constexpr Char wav_extension[] = {'.', 'w', 'a', 'v', 0};
    const auto last_separator = input.find_last_of(separators);
    const std::size_t name_start = last_separator == input.npos ? 0 : last_separator + 1;
    const std::size_t dot = input.substr(name_start).rfind(Char{'.'});
    const std::size_t stem_length = dot == input.npos || dot == 0 ? input.size() : name_start + dot;
    return std::basic_string<Char>(input.substr(0, stem_length)) + wav_extension;
}
