// The list of inputs that --files-from reads: one path a line, or names ended by NUL bytes
// (-0), which a program such as find -print0 writes. Pure: the list's bytes come in, the names
// go out, so that every way of writing a list is unit-tested on every platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class ListFault {
    none,
    nul_in_line,   // a NUL byte inside a line, which no name holds: a list of NUL-ended names without -0
    not_utf8,      // Windows: a name that is not text: not UTF-8, or in a UTF-16 list a lone surrogate
    not_a_windows_name, // Windows: a control character, or < > " | ? *, which no Windows name holds
};

// How the list is written and what its names must be.
struct ListForm {
    bool nul_separated = false; // -0: names end in NUL; a line break is part of a name
    bool windows_names = false; // UTF-8 text turned into UTF-16 names, each one that Windows can hold
};

// What reading a list gave: its names, or the first entry that no name can be.
struct ListReading {
    ListFault fault = ListFault::none;
    std::size_t entry = 0; // the line (or, with -0, the name) of the fault, counted from 1
    std::size_t count = 0; // the names appended
};

// Appends each name of `list` to `names`, each followed by a NUL, so that the caller can point
// at every one of them as at an argument. An empty entry is no name. Without -0, a line may end
// in CR LF (a list written on Windows): the CR is no part of its name. With windows_names,
// `Char` must hold UTF-16 units, and the list is UTF-8 (a byte-order mark at its start is
// skipped) or, after the byte-order mark FF FE, UTF-16 little-endian, as PowerShell 5 writes
// a file with ">", its NUL separators and line breaks two bytes each. On a fault,
// `names` keeps what was appended before it; the caller refuses the whole list.
template <class Char>
ListReading read_file_list(std::string_view list, ListForm form, std::basic_string<Char>& names);

extern template ListReading read_file_list<char>(std::string_view, ListForm, std::string&);
extern template ListReading read_file_list<char16_t>(std::string_view, ListForm, std::u16string&);
extern template ListReading read_file_list<wchar_t>(std::string_view, ListForm, std::wstring&);
