// The names a run writes under: the output beside a lone input, and the new file that holds
// the output until it is complete.
#pragma once

#include <cstdint>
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

// Returns the name of the new file that holds an output until it is put in place:
// ".sm2wav-", twelve letters and digits drawn from all 64 bits of `seed`, and ".tmp". Seeds
// that differ in any bit give different names with near certainty.
template <class Char>
std::basic_string<Char> new_file_name(std::uint64_t seed)
{
    seed = (seed ^ seed >> 30) * 0xBF58476D1CE4E5B9u;
    seed = (seed ^ seed >> 27) * 0x94D049BB133111EBu;
    seed ^= seed >> 31;
    constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz234567";
    constexpr char prefix[] = ".sm2wav-";
    constexpr char suffix[] = ".tmp";
    std::basic_string<Char> name(prefix, prefix + sizeof prefix - 1);
    for (int i = 0; i < 12; ++i, seed >>= 5) {
        name += static_cast<Char>(digits[seed & 31]);
    }
    return name.append(suffix, suffix + sizeof suffix - 1);
}

// How many fresh names a run draws for its new file before it gives up: each is taken only
// where another file already has it, which at twelve random letters means something is wrong.
inline constexpr int fresh_names_tried = 100;

// How many times a name that other runs keep renaming files over is looked at before giving up.
inline constexpr int looks_at_a_renamed_name = 16;
// Where the folder part of `path` ends: just after its last separator, or 0 where it has none.
template <class Char>
std::size_t name_start(std::basic_string_view<Char> path, std::basic_string_view<Char> separators)
{
    const std::size_t last = path.find_last_of(separators);
    return last == path.npos ? 0 : last + 1;
}

// Splits `path`, a folder that is not there, into the folder above it ("." where the path
// names none) and the last name, which a run that makes the folder creates in it. False where
// there is no name to make: a root, a drive ("C:", ":" being a separator there), "." or "..".
template <class Char>
bool split_missing_folder(std::basic_string_view<Char> path, std::basic_string_view<Char> separators,
                          std::basic_string<Char>& parent, std::basic_string<Char>& name)
{
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] != Char{':'} && separators.find(path[end - 1]) != path.npos) {
        --end; // "out/" names the folder "out"
    }
    const std::size_t begin = name_start<Char>(path.substr(0, end), separators);
    name.assign(path.substr(begin, end - begin));
    constexpr Char dot[] = {'.', 0};
    constexpr Char dots[] = {'.', '.', 0};
    if (name.empty() || name == dot || name == dots) {
        return false;
    }
    parent.assign(begin == 0 ? std::basic_string_view<Char>(dot) : path.substr(0, begin));
    return true;
}

// Returns `folder` and `relative` joined by `separator`, which is left out where `folder` is
// empty or already ends in one of `separators`.
template <class Char>
std::basic_string<Char> join_path(std::basic_string_view<Char> folder, std::basic_string_view<Char> relative,
                                  std::basic_string_view<Char> separators, Char separator)
{
    std::basic_string<Char> path(folder);
    if (!path.empty() && separators.find(path.back()) == path.npos) {
        path += separator;
    }
    return path.append(relative);
}

// Returns the path in `folder` of the file that wav_path_beside(input) names: the folder part
// of the input is dropped, whatever it holds (".", "..", a drive), so the output stays in `folder`.
template <class Char>
std::basic_string<Char> wav_path_in(std::basic_string_view<Char> folder, std::basic_string_view<Char> input,
                                    std::basic_string_view<Char> separators, Char separator)
{
    const std::basic_string<Char> beside = wav_path_beside<Char>(input, separators);
    const std::basic_string_view<Char> name = std::basic_string_view<Char>(beside).substr(
        name_start<Char>(beside, separators));
    return join_path<Char>(folder, name, separators, separator);
}
