/*
 * Converts between naive date-times held as microseconds since 1970-01-01 and their calendar
 * fields, formats them as stamps, and checks whether a day's midnights fit in signed 64-bit
 * nanoseconds. micros_of and civil_of are inverses built on the kernel's day-count functions, and
 * civil_of relies on day_of flooring so that times before 1970 land on the correct day.
 */
#include "statistics_calendar.hpp"

#include <cstdio>
#include <limits>

namespace lt_performance {

namespace {
constexpr std::int64_t kNanosPerDay = 86400LL * 1000000000LL;
}  // namespace

std::int64_t micros_of(const CivilTime& t) {
    return lt::civil::days_from_civil(t.year, t.month, t.day) * kMicrosPerDay +
           ((static_cast<std::int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 1000000LL +
           t.microsecond;
}

CivilTime civil_of(std::int64_t micros) {
    const std::int64_t day = day_of(micros);
    // Because day_of floors, in_day is always in [0, kMicrosPerDay): micros = -1 gives day -1 and
    // in_day 86399999999, that is 1969-12-31 23:59:59.999999.
    const std::int64_t in_day = micros - day * kMicrosPerDay;
    const lt::civil::Date date = lt::civil::civil_from_days(day);
    CivilTime t;
    t.year = static_cast<int>(date.year);
    t.month = date.month;
    t.day = date.day;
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
    // Integer division truncates toward zero, so kFirst's midnight never underflows; the -1 keeps
    // the following midnight, (kLast + 1) * kNanosPerDay, within range as well.
    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max() / kNanosPerDay - 1;
    return day >= kFirst && day <= kLast;
}

std::int64_t day_nanos(std::int64_t day) { return day * kNanosPerDay; }

}  // namespace lt_performance
