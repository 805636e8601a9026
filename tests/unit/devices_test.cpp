/*
 * Checks by tables which Linux device numbers may be written and how Windows paths that lead to a
 * device, a whole disk or a reserved name are told from plain files. The last test covers the
 * prefixed spelling that lets a reserved name through as a file. Failed rows are reported without
 * ending the loop, so one run shows them all.
 */
#include "core/devices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct DeviceCase {
    // Goes only into the failure trace, so a row may hold a description instead of a path.
    const char* name;
    std::uint32_t major;
    std::uint32_t minor;
    bool writable;
};

// The minor counts as well as the major: 1, 3 is accepted and 1, 1 refused. The pty rows pin a
// range of majors from both sides: 136 and 143 are in, 135 and 144 are out.
constexpr DeviceCase device_cases[] = {
    {"/dev/null", 1, 3, true},
    {"/dev/zero", 1, 5, true},
    {"/dev/full", 1, 7, true},
    {"/dev/mem", 1, 1, false},
    {"/dev/kmem", 1, 2, false},
    {"/dev/port", 1, 4, false},
    {"/dev/random", 1, 8, false},
    {"/dev/tty", 5, 0, true},
    {"/dev/console", 5, 1, true},
    {"/dev/ptmx", 5, 2, false},
    {"/dev/tty1", 4, 1, true},
    {"/dev/ttyS0", 4, 64, true},
    {"/dev/pts/0", 136, 0, true},
    {"/dev/pts/1024", 143, 0, true},
    {"/dev/ttyUSB0", 188, 0, true},
    {"/dev/ttyAMA0", 204, 64, true},
    {"/dev/hvc0", 229, 0, true},
    {"/dev/sg0", 21, 0, false},
    {"/dev/mtd0", 90, 0, false},
    {"/dev/watchdog", 10, 130, false},
    {"/dev/fb0", 29, 0, false},
    {"/dev/i2c-1", 89, 1, false},
    {"a terminal-looking number past the pty range", 144, 0, false},
    {"the pty masters, just below the slaves", 135, 0, false},
};

TEST(Devices, OnlyHarmlessCharacterDevicesAreWritten)
{
    for (const DeviceCase& c : device_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_writable_linux_device(c.major, c.minor), c.writable);
    }
}

// Two tests share this type, and device is the answer of a different function in each:
// names_windows_device lets CON pass, while is_windows_reserved_name reports CON.raw.
struct WindowsDeviceCase {
    const wchar_t* path;
    bool device;
};

TEST(Devices, WindowsDevicesOtherThanNulAndTheConsoleAreNamed)
{
    // Folders, an extension, letter case and a trailing space do not hide a device, so takes/aux
    // and com3.wav count. Behind a device prefix even Tape0 does, but pipes, drive paths and UNC
    // paths do not.
    const WindowsDeviceCase cases[] = {
        {L"COM1", true},
        {L"com3.wav", true},
        {L"D:\\takes\\LPT1.wav", true},
        {L"takes/aux", true},
        {L"PRN ", true},
        {L"C:COM2", true},
        {L"\\\\.\\COM10", true},
        {L"\\\\.\\Tape0", true},
        {L"\\\\?\\Watchdog", true},
        {L"\\\\.\\NUL", false},
        {L"\\\\.\\CON", false},
        {L"\\\\.\\CONOUT$", false},
        {L"\\\\.\\pipe\\player", false},
        {L"\\\\?\\C:\\takes\\out.wav", false},
        {L"\\\\?\\UNC\\server\\share\\out.wav", false},
        {L"NUL", false},
        {L"CON", false},
        {L"com1x.wav", false},
        {L"COM0", false},
        {L"compact.wav", false},
        {L"take.raw.wav", false},
        {L"D:\\lpt\\take.wav", false},
    };
    for (const WindowsDeviceCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
        EXPECT_EQ(names_windows_device(c.path), c.device);
    }
}

TEST(Devices, WindowsDisksAreToldFromFiles)
{
    // What follows the volume decides: \\.\C: is the disk itself and \\.\C:\take.wav a file on it.
    // A lone backslash after Volume{...} still means the disk. Without the prefix, PhysicalDrive0
    // is an ordinary file name.
    const struct {
        const wchar_t* path;
        bool disk;
    } cases[] = {
        {L"\\\\.\\PhysicalDrive0", true},
        {L"//./physicaldrive1", true},
        {L"\\\\.\\C:", true},
        {L"\\\\?\\d:", true},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1", true},
        {L"\\\\.\\Harddisk0Partition1", true},
        {L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}", true},
        {L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\", true},
        {L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\take.wav", false},
        {L"\\\\?\\C:\\take.wav", false},
        {L"\\\\.\\C:\\take.wav", false},
        {L"\\\\.\\NUL", false},
        {L"\\\\.\\pipe\\recorder", false},
        {L"C:\\PhysicalDrive0", false},
        {L"take.wav", false},
        {L"\\\\server\\share\\take.wav", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::wstring(c.path).size());
        EXPECT_EQ(names_windows_disk(c.path), c.disk);
    }
}

TEST(Devices, NamesThatWindowsKeepsForDevicesAreTold)
{
    // Only the last component counts, up to its first dot and without the spaces before that dot:
    // "nul .raw" is nul, but take.con is take. A leading space makes another name, and the port
    // digit runs from 1 to 9, so com0 and com10 are free.
    const WindowsDeviceCase cases[] = {
        {L"aux.raw", true},
        {L"CON.raw", true},
        {L"com1.raw", true},
        {L"nul .raw", true},
        {L"Prn.take.raw", true},
        {L"lpt9", true},
        {L"conout$.wav", true},
        {L"CONIN$", true},
        {L"takes\\con.raw", true},
        {L"D:nul.wav", true},
        {L"cards/aux.raw", true},
        {L"aux\\take.raw", false},
        {L"auxiliary.raw", false},
        {L"con_take.raw", false},
        {L"com0.raw", false},
        {L"com10.raw", false},
        {L" nul.raw", false},
        {L"take.con", false},
    };
    for (const WindowsDeviceCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
        EXPECT_EQ(is_windows_reserved_name(c.path), c.device);
    }
}

TEST(Devices, VerbatimPathsPassNamesToTheFileSystemAsTheyAre)
{
    // Windows does not normalize what follows \\?\, so the rows start from full paths. A share
    // trades its two leading backslashes for \\?\UNC\, and a path that already has a prefix must
    // not get a second one.
    const struct {
        const wchar_t* full;
        const wchar_t* verbatim;
    } cases[] = {
        {L"C:\\cards\\aux.raw", L"\\\\?\\C:\\cards\\aux.raw"},
        {L"Z:\\nul .wav", L"\\\\?\\Z:\\nul .wav"},
        {L"\\\\server\\share\\con.raw", L"\\\\?\\UNC\\server\\share\\con.raw"},
        {L"\\\\?\\C:\\already.raw", L"\\\\?\\C:\\already.raw"},
        {L"\\\\.\\pipe\\recorder", L"\\\\.\\pipe\\recorder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.full)));
        EXPECT_EQ(verbatim_path(c.full), c.verbatim);
    }
}

} // namespace
