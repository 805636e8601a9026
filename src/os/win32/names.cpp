// How names compare on Windows when case is ignored: one rule, the file system's, for every
// comparison this side makes (outputs that meet at one name, the patterns that cmd.exe leaves to
// the program).
//
// NTFS tells two names apart by mapping each through the upcase table it was formatted with,
// one UTF-16 unit at a time, whatever the language of the user; exFAT keeps such a table too, and
// FAT's long names are compared with the system's own. CompareStringOrdinal(..., TRUE) compares
// by that table, and LCMapStringEx maps by it when given LCMAP_UPPERCASE without
// LCMAP_LINGUISTIC_CASING, in the invariant locale. CharUpperBuffW is documented to follow the
// language that the user chose, which the file system never does. The mapping, not the
// comparison, is the one function, since the collision check keeps names in the form they
// compare in; the comparison of two letters is made from it.
#include "os/win32/internal.h"

namespace win32 {

std::wstring upcase_as_file_system(const std::wstring& name)
{
    if (name.empty()) {
        return name;
    }
    std::wstring upcased(name.size(), L'\0');
    const int length = static_cast<int>(name.size());
    // Simple case mapping, unit for unit: the length never changes.
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), length, upcased.data(), length, nullptr,
                      nullptr, 0) != length) {
        return name; // only a call given a wrong argument fails
    }
    return upcased;
}

bool same_letter_ignoring_case(wchar_t one, wchar_t other)
{
    return one == other || upcase_as_file_system(std::wstring(1, one)) == upcase_as_file_system(std::wstring(1, other));
}

} // namespace win32
