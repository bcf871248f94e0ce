// Proleptic Gregorian calendar arithmetic on day counts (day 0 is 1970-01-01). Plain C++: no host
// types, usable by any kernel. Exact for every year within +-10^12.
#pragma once
#include <cstdint>

namespace lt::civil {

struct Date {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
    friend constexpr bool operator==(const Date&, const Date&) = default;
};

// Rounds toward negative infinity, so times before the epoch fall on the right day.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

constexpr bool is_leap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr int days_in_month(std::int64_t year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

constexpr bool is_valid(std::int64_t year, int month, int day) {
    return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

// Days since 1970-01-01 of a valid date. The year is counted from March so that the leap day
// ends it, and years come in 400-year eras of 146097 days.
constexpr std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);                    // [0, 399]
    const auto mp = static_cast<unsigned>(month > 2 ? month - 3 : month + 9);    // March is 0
    const unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(day) - 1;    // [0, 365]
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                  // [0, 146096]
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The date of a day count; the inverse of days_from_civil.
constexpr Date civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return Date{static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

}  // namespace lt::civil
