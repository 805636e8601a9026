// Device naming: which devices a run may write, by their numbers on Linux and by their names
// on Windows, and which Windows paths name a disk itself. Pure, so that the tables can be
// tested on any machine; the platform files judge what they found by these.
#pragma once

#include <cstdint>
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
