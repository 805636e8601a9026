// Names as sm2wav compares them: the one ASCII case fold and the one wildcard matcher, for
// the names of a tree (--name, ".raw") and the patterns that the tool expands itself on
// Windows. Pure.
//
// Case: the names of a tree and the patterns of --name fold A-Z alone, the same on every
// system; a cmd pattern on Windows compares characters as the file system does, which the
// platform gives as `same`.
#pragma once

#include <cstddef>
#include <string_view>

// Returns `c` with A-Z as a-z, and every other character as it is.
template <class Char>
constexpr Char ascii_lower(Char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

namespace names_detail {

template <class Char>
Char folded(Char c, bool fold_case)
{
    return fold_case ? ascii_lower(c) : c;
}

// Matches `c` against the set that starts at pattern[at] == '['. Sets `after` past its ']';
// false there when the set is not closed, and the '[' is then an ordinary character.
template <class Char>
bool set_matches(std::basic_string_view<Char> pattern, std::size_t at, Char c, bool fold_case, std::size_t& after,
                 bool& closed)
{
    std::size_t p = at + 1;
    const bool negated = p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^');
    if (negated) {
        ++p;
    }
    bool found = false;
    const Char wanted = folded(c, fold_case);
    for (bool first = true; p < pattern.size() && (first || pattern[p] != ']'); first = false) {
        Char low = pattern[p] == '\\' && p + 1 < pattern.size() ? pattern[++p] : pattern[p];
        ++p;
        Char high = low;
        if (p + 1 < pattern.size() && pattern[p] == '-' && pattern[p + 1] != ']') {
            high = pattern[p + 1] == '\\' && p + 2 < pattern.size() ? pattern[p += 2] : pattern[++p];
            ++p;
        }
        found = found || (folded(low, fold_case) <= wanted && wanted <= folded(high, fold_case)) ||
                (low <= c && c <= high);
    }
    closed = p < pattern.size();
    after = p + 1;
    return found != negated;
}

} // namespace names_detail

// The forms of a name pattern.
enum class PatternForm {
    shell, // as find's -name takes it: *, ?, [...] sets and \ escapes
    cmd,   // as cmd and the Windows calls take it: * and ? alone, every other character itself
};

// Whether `name` matches `pattern` in `form`: * any run of characters, ? any one, and in the
// shell form [...] one of a set ([!...] or [^...] one outside it, a-z a range) and \ the next
// character as it is. A leading dot is matched like any other character. `same` tells whether
// two characters are the same; a set's ranges compare A-Z as a-z where `fold_case`.
template <class Char, class Same>
bool matches_pattern(std::basic_string_view<Char> pattern, std::basic_string_view<Char> name, PatternForm form,
                     bool fold_case, Same same)
{
    constexpr std::size_t none = std::basic_string_view<Char>::npos;
    const bool shell = form == PatternForm::shell;
    std::size_t p = 0, n = 0, star = none, resume = 0;
    while (n < name.size()) {
        bool step = false;
        std::size_t next = p + 1;
        if (p < pattern.size()) {
            const Char c = pattern[p];
            if (c == '?') {
                step = true;
            } else if (shell && c == '[') {
                bool closed = false;
                const bool in_set = names_detail::set_matches(pattern, p, name[n], fold_case, next, closed);
                step = closed ? in_set : name[n] == '[';
                next = closed ? next : p + 1;
            } else if (shell && c == '\\' && p + 1 < pattern.size()) {
                step = same(pattern[p + 1], name[n]);
                next = p + 2;
            } else if (c != '*') {
                step = same(c, name[n]);
            }
        }
        if (step) {
            p = next;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != none) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}


// Whether `name` matches the shell pattern `pattern` as find's -name matches a file name.
// `fold_case` compares A-Z as a-z, as Windows compares names.
template <class Char>
bool matches_name_pattern(std::basic_string_view<Char> pattern, std::basic_string_view<Char> name, bool fold_case)
{
    return matches_pattern(pattern, name, PatternForm::shell, fold_case, [fold_case](Char one, Char other) {
        return names_detail::folded(one, fold_case) == names_detail::folded(other, fold_case);
    });
}
