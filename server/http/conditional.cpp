// SPDX-License-Identifier: MIT
#include "server/http/conditional.h"

#include <array>
#include <cstdio>

namespace {

// Converts between seconds since the epoch and HTTP dates, and decides from a request's
// conditional headers whether the client's copy still holds. Both date directions go through a day
// count and a civil date worked out by arithmetic alone, so neither time zone nor locale plays a
// part. isNotModified() builds on the tag matcher and the date parser, and a date that cannot be
// read leads to a full reply. The day names start at "Thu" because day 0 was a Thursday.
constexpr std::array<std::string_view, 7> dayNames{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::array<std::string_view, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t year, int month, int day)
{
    // Years are counted from March, so that a leap day falls at the end of its year and January
    // and February belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is shifted by 399 first to round down to
    // its 400-year era.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 6 November
    // has m = 8, giving 245 + 6 - 1 = 250.
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era has 146097 days, and 719468 moves day 0 from 1 March of year 0 to 1970-01-01. For 6
    // November 1994: 4 * 146097 + 144155 - 719468 = 9075.
    return era * 146097 + dayOfEra - 719468;
}

struct CivilDate
{
    std::int64_t year;
    int month;
    int day;
};

// Undoes daysFromCivil() step by step, with the same March-based years: 9075 gives era 4, year
// 394, day 250 and so 6 November 1994.
CivilDate civilFromDays(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    // Leap days are taken out before dividing, so that each year counts as 365 days: 144155
    // becomes 144060, and 144060 / 365 is 394.
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const int month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// A fixed-width run of decimal digits, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count)
{
    // The caller must make sure that `text` reaches `at + count`; parseHttpDate() does so by
    // checking the length first.
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::string httpDate(std::int64_t secondsSinceEpoch)
{
    // Rounds down for times before 1970 too: -1 gives day -1 and second 86399, which is 23:59:59
    // the day before.
    const std::int64_t days =
        secondsSinceEpoch >= 0 ? secondsSinceEpoch / 86400 : (secondsSinceEpoch - 86399) / 86400;
    const std::int64_t secondOfDay = secondsSinceEpoch - days * 86400;
    const CivilDate date = civilFromDays(days);
    char text[64];
    // The remainder of a negative day is negative, so 7 is added to keep the index in range: day
    // -1 gives 6, "Wed".
    std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT",
                  dayNames[std::size_t(((days % 7) + 7) % 7)].data(), date.day,
                  monthNames[std::size_t(date.month - 1)].data(), static_cast<long long>(date.year),
                  int(secondOfDay / 3600), int(secondOfDay / 60 % 60), int(secondOfDay % 60));
    return text;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT": every field at a fixed place.
    text = trimmed(text);
    // The length is tested first, as the fixed positions read after it rely on it. The day name is
    // not compared with the date.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    int month = 0;
    while (month < 12 && monthNames[std::size_t(month)] != text.substr(8, 3))
        ++month;
    const int day = digits(text, 5, 2);
    const int year = digits(text, 12, 4);
    const int hour = digits(text, 17, 2);
    const int minute = digits(text, 20, 2);
    const int second = digits(text, 23, 2);
    // A month of 12 means that no name matched. Second 60 is let through for a leap second and
    // counts as the next minute's first.
    if (month == 12 || day < 1 || day > 31 || year < 0 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
        return std::nullopt;
    return daysFromCivil(year, month + 1, day) * 86400 + hour * 3600 + minute * 60 + second;
}

bool noneMatchHits(std::string_view ifNoneMatch, std::string_view entityTag)
{
    const std::string_view value = trimmed(ifNoneMatch);
    if (value == "*")
        return true;
    std::size_t at = 0;
    while (at < value.size()) {
        const std::size_t comma = value.find(',', at);
        std::string_view tag =
            trimmed(value.substr(at, comma == std::string_view::npos ? value.npos : comma - at));
        // Only the listed tag loses its weak mark, so `entityTag` has to be passed without "W/" to
        // match.
        if (tag.substr(0, 2) == "W/")
            tag.remove_prefix(2);
        if (tag == entityTag)
            return true;
        if (comma == std::string_view::npos)
            break;
        at = comma + 1;
    }
    return false;
}

bool isNotModified(const std::optional<std::string> &ifNoneMatch,
                   const std::optional<std::string> &ifModifiedSince, std::string_view entityTag,
                   std::int64_t modified)
{
    // A tag list that does not match ends the decision as well: the date is then not looked at.
    if (ifNoneMatch)
        return noneMatchHits(*ifNoneMatch, entityTag);
    if (!ifModifiedSince)
        return false;
    const std::optional<std::int64_t> since = parseHttpDate(*ifModifiedSince);
    // Equal times count as unmodified, since an HTTP date carries whole seconds.
    return since && modified <= *since;
}
