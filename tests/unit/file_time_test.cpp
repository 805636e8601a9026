/*
 * Checks how a file time is written as UTC text and when an output's time counts as the one its
 * input has, even if a coarser file system rounded it. Both tests are tables over FileTime, which
 * holds seconds since 1970 and nanoseconds.
 */
#include "core/file_time.h"

#include <gtest/gtest.h>

namespace {

TEST(FileTime, Iso8601InUtcWithTheFractionThePlatformGives)
{
    struct Case {
        const char* name;
        // The nanoseconds count forward even before 1970: {-1, 500000000} is half a second before
        // the epoch, hence 23:59:59.5.
        FileTime time;
        int digits;
        const char* text;
    };
    // Digits are cut off, not rounded: 999999999 ns with 0 digits leaves the second at 09:15:00
    // and drops the point as well.
    const Case cases[] = {
        {"the epoch", {0, 0}, 9, "1970-01-01T00:00:00.000000000Z"},
        {"nanoseconds, as POSIX gives them", {1796116500, 123456789}, 9, "2026-12-01T09:15:00.123456789Z"},
        {"100 ns steps, as Windows gives them", {1796116500, 123456700}, 7, "2026-12-01T09:15:00.1234567Z"},
        {"no fraction", {1796116500, 999999999}, 0, "2026-12-01T09:15:00Z"},
        {"a leap day", {951782400, 5}, 9, "2000-02-29T00:00:00.000000005Z"},
        {"the last second of a year", {1798761599, 0}, 9, "2026-12-31T23:59:59.000000000Z"},
        {"before 1970: the day below, not above", {-1, 500000000}, 9, "1969-12-31T23:59:59.500000000Z"},
        {"the first day that FAT dates", {315532800, 0}, 9, "1980-01-01T00:00:00.000000000Z"},
        {"the last second of 32-bit time and one past it", {2147483648, 0}, 9, "2038-01-19T03:14:08.000000000Z"},
        {"Windows' zero, 1601", {-11644473600, 0}, 7, "1601-01-01T00:00:00.0000000Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iso8601_utc(c.time, c.digits), c.text) << c.name;
    }
}

TEST(FileTime, AnOutputCarriesItsInputsTimeAsItsFileSystemKeepsIt)
{
    struct Case {
        const char* name;
        FileTime output;
        FileTime input;
        bool carries;
    };
    // Besides equal times, only a whole, even second just below the input passes:
    // 1796116501.999999999 may become 1796116500. The rounding goes down and not towards zero, so
    // -1 becomes -2.
    const Case cases[] = {
        {"the same to the nanosecond", {1796116500, 123456789}, {1796116500, 123456789}, true},
        {"a nanosecond apart", {1796116500, 123456788}, {1796116500, 123456789}, false},
        {"FAT: the even second below", {1796116500, 0}, {1796116501, 999999999}, true},
        {"FAT: the even second itself", {1796116500, 0}, {1796116500, 250000000}, true},
        {"two seconds below is another time", {1796116498, 0}, {1796116500, 0}, false},
        {"an odd second is no FAT rounding", {1796116501, 0}, {1796116501, 500000000}, false},
        {"a later output is never its input's", {1796116502, 0}, {1796116501, 0}, false},
        {"whole seconds that differ", {1796116000, 0}, {1796116500, 0}, false},
        {"before 1970, rounded down on FAT", {-2, 0}, {-1, 0}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(carries_time(c.output, c.input), c.carries) << c.name;
    }
}

} // namespace
