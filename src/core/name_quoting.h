// How a file name is shown in report lines and messages: as it is where it can only be read
// one way, quoted and escaped as a POSIX shell reads it where it holds a control character or
// a byte that is not text in its encoding. Then one converted file gives exactly one line, a
// name cannot move the cursor or recolour a terminal, and every shown name leads back to its
// file's bytes. Pure.
#pragma once

#include <string>
#include <string_view>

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
