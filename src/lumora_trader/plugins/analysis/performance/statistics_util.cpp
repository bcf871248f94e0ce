/*
 * Integer calendar arithmetic for timestamps: format_stamp floors microseconds to a day count,
 * converts that count to a civil date, and prints it with the time of day as "YYYY-MM-DD
 * HH:MM:SS".
 */
#include <cstdio>

#include "statistics_internal.hpp"

namespace lt_performance {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // C++ division truncates, so a nonzero remainder with operands of opposite signs steps q down:
    // -7 / 2 gives -3, then -4; b must be nonzero.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Proleptic Gregorian calendar day counts (days since 1970-01-01).
std::int64_t days_from_civil(int y, int m, int d) {
    // Years start in March here, so the leap day is the last day of a year; January and February
    // count in the previous year.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 gives era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Months 1 and 2 move back into the next civil year, undoing the March-based year.
    y = static_cast<int>(yy + (m <= 2));
}

std::string format_stamp(std::int64_t micros) {
    // Floored, a stamp before 1970 lands on the earlier day, and secs stays non-negative.
    const std::int64_t day = floor_div(micros, kMicrosPerDay);
    std::int64_t secs = (micros - day * kMicrosPerDay) / 1000000;
    int y = 0, m = 0, d = 0;
    civil_from_days(day, y, m, d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d,
                  static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60));
    return buf;
}

}  // namespace lt_performance
