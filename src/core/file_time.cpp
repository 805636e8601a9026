/*
 * Turns a moment into ISO 8601 text and judges whether an output's time matches its input's, with
 * integer arithmetic alone. For the text, iso8601_utc splits the seconds into a day number and a
 * second of that day, civil_from_days makes a date of the day number, and append_digits pads each
 * field with zeros. No state is kept between calls.
 */
#include "core/file_time.h"

namespace {

// Days since 1970-01-01 to a civil date in the proleptic Gregorian calendar, for any day.
struct CivilDate {
    std::int64_t year;
    unsigned month; // 1 to 12
    unsigned day;   // 1 to 31
};

CivilDate civil_from_days(std::int64_t days)
{
    days += 719468; // from 0000-03-01, where a 400-year era starts
    // Rounds down for days before the era's start too: day -1 gives era -1 and day_of_era 146096,
    // where plain division would give era 0 and a negative remainder.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing: day 1460, a 29 February, gives (1460 - 1) / 365 =
    // 3, not year 4.
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Years start in March here, so that the leap day comes last. Day 306 gives month 10, which is
    // 1 January of the next civil year.
    const unsigned month_from_march = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    const unsigned month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

void append_digits(std::string& text, std::uint64_t value, int width)
{
    std::string digits(static_cast<std::size_t>(width), '0');
    for (int at = width - 1; at >= 0 && value > 0; --at) {
        digits[static_cast<std::size_t>(at)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    text += digits;
}

} // namespace

std::string iso8601_utc(const FileTime& time, int fraction_digits)
{
    constexpr std::int64_t day_seconds = 86400;
    // Rounds down, so that of_day is never negative: second -1 is day -1, second 86399, or
    // 23:59:59.
    const std::int64_t days = time.seconds >= 0 ? time.seconds / day_seconds : -((-time.seconds - 1) / day_seconds) - 1;
    const auto of_day = static_cast<std::uint64_t>(time.seconds - days * day_seconds);
    const CivilDate date = civil_from_days(days);
    std::string text;
    if (date.year < 0) {
        text += '-';
    }
    append_digits(text, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
    text += '-';
    append_digits(text, date.month, 2);
    text += '-';
    append_digits(text, date.day, 2);
    text += 'T';
    append_digits(text, of_day / 3600, 2);
    text += ':';
    append_digits(text, of_day / 60 % 60, 2);
    text += ':';
    append_digits(text, of_day % 60, 2);
    if (fraction_digits > 0) {
        const int digits = fraction_digits > 9 ? 9 : fraction_digits;
        // Further digits are cut, not rounded: 5000000 ns with three digits gives 5, padded to
        // "005".
        std::uint64_t fraction = time.nanoseconds % 1000000000u;
        for (int dropped = digits; dropped < 9; ++dropped) {
            fraction /= 10;
        }
        text += '.';
        append_digits(text, fraction, digits);
    }
    text += 'Z';
    return text;
}

// The allowance runs one way: an output at 10 s carries an input at 11.9 s, but not one at 12 s or
// 9 s.
bool carries_time(const FileTime& output, const FileTime& input)
{
    if (output == input) {
        return true;
    }
    // FAT keeps a file's time in two-second steps, rounded down.
    return output.nanoseconds == 0 && output.seconds % 2 == 0 && input.seconds >= output.seconds &&
           input.seconds - output.seconds < 2;
}
