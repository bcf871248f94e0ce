// The daily table of a run and its returns, on plain buffers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lt_performance {

struct DailyTable {
    std::vector<std::int64_t> days;  // days since 1970-01-01, ascending
    std::vector<double> value;       // the day's last portfolio value
    std::vector<double> close;       // days x securities, the day's last close
};

// Calendar-day resampling with "last": per day, each column's last non-missing value in time
// order (file order among equal times); days without rows, and days with a column that has no
// value, are left out. `close` holds rows x n_sec values, NaN for missing.
DailyTable resample_daily(const std::vector<std::int64_t>& times, const std::vector<double>& value,
                          const std::vector<double>& close, std::size_t n_sec);

// The number of distinct calendar days among the times.
std::size_t count_days(const std::vector<std::int64_t>& times);

// True when every row's day can be labelled in pandas' nanosecond date-times.
bool days_in_nanosecond_range(const std::vector<std::int64_t>& times);

// (x[d] - x[d-1]) / x[0] for every day after the first, NaN results left out.
struct DailyReturns {
    std::vector<std::int64_t> days;
    std::vector<double> values;
};
DailyReturns daily_returns(const std::vector<double>& x, const std::vector<std::int64_t>& days);

// Per day, the sum over securities of close times lot, added in security order from 0.0.
std::vector<double> benchmark_values(const DailyTable& daily, const std::vector<double>& lots);

}  // namespace lt_performance
