#include "core/devices.h"
#include "core/names.h"

#include <cstddef>

bool is_writable_linux_device(std::uint32_t major, std::uint32_t minor)
{
    // Numbers from the kernel's devices.txt, which it keeps stable.
    constexpr std::uint32_t memory = 1; // 3 null, 5 zero, 7 full; 1 mem, 2 kmem, 4 port among the others
    if (major == memory) {
        return minor == 3 || minor == 5 || minor == 7;
    }
    constexpr std::uint32_t legacy_pty = 3, tty = 4, tty_aux = 5, acm = 166, usb_serial = 188, low_density_serial = 204,
                            hypervisor_console = 229;
    if (major == tty_aux) {
        return minor <= 1; // /dev/tty and /dev/console; not /dev/ptmx, which makes a terminal
    }
    const bool pty_slave = major >= 136 && major <= 143;
    return major == legacy_pty || major == tty || pty_slave || major == acm || major == usb_serial ||
           major == low_density_serial || major == hypervisor_console;
}

namespace {

// Windows compares these names without regard to ASCII case.
bool starts_with_folded(std::wstring_view text, std::wstring_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const wchar_t c = text[i] == L'/' ? L'\\' : ascii_lower(text[i]);
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

bool equals_folded(std::wstring_view text, std::wstring_view lower)
{
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (ascii_lower(text[at]) != lower[at]) {
            return false;
        }
    }
    return true;
}

bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// COM1 to COM9, LPT1 to LPT9 (and the superscript digits that Windows also reserves), AUX, PRN.
bool is_reserved_port_name(std::wstring_view name)
{
    if (equals_folded(name, L"aux") || equals_folded(name, L"prn")) {
        return true;
    }
    if (name.size() != 4 || !(equals_folded(name.substr(0, 3), L"com") || equals_folded(name.substr(0, 3), L"lpt"))) {
        return false;
    }
    const wchar_t digit = name[3];
    return (digit >= L'1' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' || digit == L'\u00b3';
}

// The last component of `path`, up to its first dot and without the spaces before it: the name
// that Windows compares with its devices' ("COM1 .wav" is COM1).
std::wstring_view device_stem(std::wstring_view path)
{
    std::size_t start = path.size();
    while (start > 0 && !is_separator(path[start - 1]) && !(start == 2 && path[1] == L':')) {
        --start;
    }
    std::wstring_view name = path.substr(start);
    name = name.substr(0, name.find(L'.'));
    while (!name.empty() && name.back() == L' ') {
        name.remove_suffix(1);
    }
    return name;
}

} // namespace

bool names_windows_disk(std::wstring_view path)
{
    if (!starts_with_folded(path, L"\\\\.\\") && !starts_with_folded(path, L"\\\\?\\")) {
        return false;
    }
    const std::wstring_view rest = path.substr(4);
    const bool drive = rest.size() == 2 && rest[1] == L':' && ((rest[0] >= L'a' && rest[0] <= L'z') ||
                                                                (rest[0] >= L'A' && rest[0] <= L'Z'));
    if (drive) {
        return true;
    }
    for (const std::wstring_view device : {L"physicaldrive", L"harddisk", L"globalroot", L"cdrom", L"tape"}) {
        if (starts_with_folded(rest, device)) {
            return true;
        }
    }
    if (starts_with_folded(rest, L"volume{")) {
        // The volume's name alone, or with one separator after it: the volume, not a file on it.
        const std::size_t end = rest.find(L'}');
        const std::size_t after = end == std::wstring_view::npos ? rest.size() : end + 1;
        return after >= rest.size() || (after + 1 == rest.size() && (rest[after] == L'\\' || rest[after] == L'/'));
    }
    return false;
}

bool names_windows_device(std::wstring_view path)
{
    const bool device_namespace = path.size() > 4 && is_separator(path[0]) && is_separator(path[1]) &&
                                  (path[2] == L'.' || path[2] == L'?') && is_separator(path[3]);
    if (device_namespace) {
        const std::wstring_view rest = path.substr(4);
        std::size_t end = 0;
        while (end < rest.size() && !is_separator(rest[end])) {
            ++end;
        }
        const std::wstring_view first = rest.substr(0, end);
        const bool drive = first.size() == 2 && first[1] == L':';
        if (drive || equals_folded(first, L"unc") || equals_folded(first, L"pipe") ||
            (first.size() >= 7 && equals_folded(first.substr(0, 7), L"volume{")) ||
            (first.size() >= 10 && equals_folded(first.substr(0, 10), L"globalroot"))) {
            return false; // a file, a named pipe, or a disk (names_windows_disk's)
        }
        return !(end == rest.size() &&
                 (equals_folded(first, L"nul") || equals_folded(first, L"con") || equals_folded(first, L"conout$")));
    }
    return is_reserved_port_name(device_stem(path));
}

bool is_windows_reserved_name(std::wstring_view path)
{
    const std::wstring_view stem = device_stem(path);
    return is_reserved_port_name(stem) || equals_folded(stem, L"con") || equals_folded(stem, L"nul") ||
           equals_folded(stem, L"conin$") || equals_folded(stem, L"conout$");
}

bool is_windows_namespace_path(std::wstring_view path)
{
    return path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
           is_separator(path[3]);
}

std::wstring verbatim_path(std::wstring_view full)
{
    if (is_windows_namespace_path(full)) {
        return std::wstring(full);
    }
    if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) {
        return L"\\\\?\\UNC\\" + std::wstring(full.substr(2));
    }
    return L"\\\\?\\" + std::wstring(full);
}
