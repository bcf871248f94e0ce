// Calendar arithmetic of row times: naive date-times as microseconds since 1970-01-01 in the
// proleptic Gregorian calendar, as the host's date-time class and pandas count them.
#pragma once
#include <cstdint>
#include <string>

#include "lt/kernel/civil_date.hpp"

namespace lt_performance {

constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000LL;

struct CivilTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
};

std::int64_t micros_of(const CivilTime& t);
CivilTime civil_of(std::int64_t micros);
// Days since 1970-01-01 of a time.
inline std::int64_t day_of(std::int64_t micros) { return lt::civil::floor_div(micros, kMicrosPerDay); }

// "%Y-%m-%d %H:%M:%S" of a time (the fraction dropped).
std::string format_stamp(std::int64_t micros);

// pandas holds date-time columns in nanoseconds since 1970 and labels a day by its midnight,
// bounded by the next one: true when it can hold both midnights of this day.
bool day_in_nanosecond_range(std::int64_t day);
// The day's midnight in nanoseconds (the day must be in that range).
std::int64_t day_nanos(std::int64_t day);

}  // namespace lt_performance
