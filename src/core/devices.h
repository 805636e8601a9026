// Device naming: which devices a run may write, by their numbers on Linux and by their names
// on Windows, and which Windows paths name a disk itself. Pure, so that the tables can be
// tested on any machine; the platform files judge what they found by these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Whether the Linux character device numbered `major`:`minor` is one that a run may write: the
// null, zero and full devices and terminals. Anything else (raw flash, SCSI generic, a
// watchdog that opening arms, I/O ports) is refused before it is opened.
bool is_writable_linux_device(std::uint32_t major, std::uint32_t minor);

// Whether a Windows path names a disk, a partition or a volume itself rather than a file on
// it: \\.\C:, \\.\PhysicalDrive0, \\?\GLOBALROOT\Device\..., \\?\Volume{...} without a path
// after it, in either separator and any case.
bool names_windows_disk(std::wstring_view path);

// Whether a Windows path names a device that a run does not write: a serial or parallel port,
// AUX or PRN (by their reserved names, in any folder, with any extension), or any \\.\ or
// \\?\ device but NUL, CON, CONOUT$ and a named pipe. Disks and volumes are
// names_windows_disk's; a file reached through \\?\C:\ or \\?\UNC\ is no device.
bool names_windows_device(std::wstring_view path);

// Whether Windows keeps the last component of `path` for a device whenever the path is given in
// its ordinary form: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9 (with the superscript
// digits), CONIN$ and CONOUT$, in any case, with any extension and with spaces before it
// ("nul .raw" is NUL). Such a file can still be on a disk (a card written elsewhere); only the
// \\?\ form of its full path, or a name relative to its folder's handle, reaches it.
bool is_windows_reserved_name(std::wstring_view path);

// Whether `path` is in the \\?\ or \\.\ form, which Windows takes as it is, device names included.
bool is_windows_namespace_path(std::wstring_view path);

// The \\?\ form of the full path `full` (as GetFullPathNameW gives it), which Windows passes
// to the file system as it is, without device names, "." or ".." or trailing spaces and dots:
// C:\x as \\?\C:\x, \\server\share\x as \\?\UNC\server\share\x; a path already in the
// \\?\ or \\.\ form is returned as it is.
std::wstring verbatim_path(std::wstring_view full);
