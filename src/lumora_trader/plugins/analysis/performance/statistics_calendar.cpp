#include "statistics_calendar.hpp"

#include <cstdio>
#include <limits>

namespace lt_performance {

namespace {
constexpr std::int64_t kNanosPerDay = 86400LL * 1000000000LL;
}  // namespace

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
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
    y = static_cast<int>(yy + (m <= 2));
}

std::int64_t micros_of(const CivilTime& t) {
    return days_from_civil(t.year, t.month, t.day) * kMicrosPerDay +
           ((static_cast<std::int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 1000000LL +
           t.microsecond;
}

CivilTime civil_of(std::int64_t micros) {
    const std::int64_t day = day_of(micros);
    const std::int64_t in_day = micros - day * kMicrosPerDay;
    CivilTime t;
    civil_from_days(day, t.year, t.month, t.day);
    const std::int64_t secs = in_day / 1000000;
    t.hour = static_cast<int>(secs / 3600);
    t.minute = static_cast<int>(secs / 60 % 60);
    t.second = static_cast<int>(secs % 60);
    t.microsecond = static_cast<int>(in_day % 1000000);
    return t;
}

std::string format_stamp(std::int64_t micros) {
    const CivilTime t = civil_of(micros);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return buf;
}

bool day_in_nanosecond_range(std::int64_t day) {
    constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min() / kNanosPerDay;
    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max() / kNanosPerDay - 1;
    return day >= kFirst && day <= kLast;
}

std::int64_t day_nanos(std::int64_t day) { return day * kNanosPerDay; }

}  // namespace lt_performance
