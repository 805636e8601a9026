/*
 * Decides from owners, permission bits, device numbers and path text what may be written, which
 * mode an output gets and what happens at its name. Nothing here opens or changes a file, and no
 * state is kept between calls, so the functions can be called in any order. Both
 * replaced_output_mode and judge_fifo turn on others_may_write from path_walk, and judge_fifo ends
 * in may_fill_file_of. The Windows test looks for a device prefix first and otherwise judges the
 * last component.
 */
#include "core/output_rules.h"

bool may_fill_file_of(std::uint32_t file_owner, std::uint32_t caller, std::uint32_t input_owner)
{
    return file_owner == caller || file_owner == input_owner;
}

bool keeps_group_bits(std::uint32_t new_group, std::uint32_t input_group)
{
    return new_group == input_group;
}

std::uint32_t mode_for_another_group(std::uint32_t mode)
{
    constexpr std::uint32_t group_bits = 0070, others_bits = 0007;
    // Clears the group's three bits and puts the others' three in their place, one octal digit
    // higher: 0640 becomes 0600, and 0604 becomes 0644. Set-id and sticky bits lie outside both
    // masks and pass through.
    return (mode & ~group_bits) | (mode & others_bits) << 3;
}

std::uint32_t replaced_output_mode(std::uint32_t earlier_mode, const FolderFacts& folder, std::uint32_t input_mode,
                                   bool same_group)
{
    constexpr std::uint32_t group_read = 0040;
    constexpr std::uint32_t others_read = 0004;
    if (!others_may_write(folder) || (input_mode & others_read) != 0) {
        return earlier_mode; // nobody can read the output who could not read the input
    }
    const bool group_may_read = same_group && (input_mode & group_read) != 0;
    // With an earlier mode of 0664 and an input of 0640, the result is 0660 for the same group and
    // 0620 for another one.
    return earlier_mode & ~(others_read | (group_may_read ? 0 : group_read));
}

FifoVerdict judge_fifo(std::uint32_t fifo_owner, const FolderFacts& folder, std::uint32_t caller,
                       std::uint32_t input_owner)
{
    if (fifo_owner == caller) {
        return FifoVerdict::write;
    }
    // Asked before the owners are compared, so that in such a folder even a FIFO of the input's
    // owner is refused.
    if (others_may_write(folder)) {
        return FifoVerdict::foreign;
    }
    return may_fill_file_of(fifo_owner, caller, input_owner) ? FifoVerdict::write : FifoVerdict::not_theirs;
}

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
    // For these majors the minor number is not looked at.
    return major == legacy_pty || major == tty || pty_slave || major == acm || major == usb_serial ||
           major == low_density_serial || major == hypervisor_console;
}

namespace {

wchar_t folded(wchar_t c)
{
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// `lower` must already be in lower case: only `text` is folded, and only its ASCII letters.
bool equals_folded(std::wstring_view text, std::wstring_view lower)
{
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (folded(text[at]) != lower[at]) {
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
    // The length test comes first, so name[3] below exists, and "com10" is an ordinary name.
    if (name.size() != 4 || !(equals_folded(name.substr(0, 3), L"com") || equals_folded(name.substr(0, 3), L"lpt"))) {
        return false;
    }
    const wchar_t digit = name[3];
    return (digit >= L'1' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' || digit == L'\u00b3';
}

} // namespace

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
        // The three consoles and sinks pass only when nothing follows them, not even a separator:
        // \\.\nul is let through, while \\.\nul\x and \\.\COM1 count as devices.
        return !(end == rest.size() &&
                 (equals_folded(first, L"nul") || equals_folded(first, L"con") || equals_folded(first, L"conout$")));
    }
    // The last component, up to its first dot and without trailing spaces: "COM1.wav" is COM1.
    std::size_t start = path.size();
    // Stops after a drive's colon as well, so that "C:aux" gives "aux" and not "C:aux".
    while (start > 0 && !is_separator(path[start - 1]) && !(start == 2 && path[1] == L':')) {
        --start;
    }
    std::wstring_view name = path.substr(start);
    // Cut at the dot before the spaces are trimmed: "lpt1 .txt" becomes "lpt1 " and then "lpt1".
    // Without a dot, find gives npos and the whole name stays.
    name = name.substr(0, name.find(L'.'));
    while (!name.empty() && name.back() == L' ') {
        name.remove_suffix(1);
    }
    return is_reserved_port_name(name);
}

AtTarget decide_at_target(const OccupantFacts& facts)
{
    if (!facts.present) {
        return AtTarget::vacant;
    }
    // The file checked at the start is replaced whatever the remaining facts say, so this must
    // come before them.
    if (facts.checked) {
        return AtTarget::replace;
    }
    if (!facts.regular || facts.is_input || !facts.same_protection) {
        return AtTarget::changed;
    }
    // Asked before the content counts, but after the tests above: a folder or the input at the
    // name means failure, not another look.
    if (facts.moved_on) {
        return AtTarget::look_again;
    }
    return facts.begins_replaceably ? AtTarget::replace : AtTarget::changed;
}
