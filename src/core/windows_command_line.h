// How a program's arguments are written into the one command line that CreateProcessW takes,
// so that the program started (its C run-time's parser, or CommandLineToArgvW) gets each of
// them back exactly: pure, so that it is tested on every platform.
#pragma once

#include <string>
#include <string_view>

// Returns `argument` as one argument of a Windows command line: as it is where it holds no
// space, tab, quote or line break and is not empty; otherwise in quotes, with each quote
// escaped by a backslash and each run of backslashes before a quote (or before the closing
// quote) doubled. Characters that cmd.exe treats specially (& ( ) ^ % !) mean nothing here.
template <class Char>
std::basic_string<Char> quoted_argument(std::basic_string_view<Char> argument)
{
    constexpr Char plain_breakers[] = {' ', '\t', '\n', '\v', '"', 0};
    if (!argument.empty() && argument.find_first_of(plain_breakers) == argument.npos) {
        return std::basic_string<Char>(argument);
    }
    std::basic_string<Char> quoted(1, Char{'"'});
    std::size_t backslashes = 0;
    for (const Char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, Char{'\\'});
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, Char{'\\'});
    quoted += Char{'"'};
    return quoted;
}
