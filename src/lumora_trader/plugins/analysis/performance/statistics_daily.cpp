/*
 * Builds a per-day table of a run's last portfolio value and last closes, then derives returns and
 * benchmark values from it. resample_daily visits rows in time order and groups them by day_of.
 * daily_returns and benchmark_values work on its output, while count_days and
 * days_in_nanosecond_range check the raw times.
 */
#include "statistics_daily.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "statistics_calendar.hpp"

namespace lt_performance {

DailyTable resample_daily(const std::vector<std::int64_t>& times, const std::vector<double>& value,
                          const std::vector<double>& close, std::size_t n_sec) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = times.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // A stable sort keeps file order among equal times, so the later row in the file wins as
    // "last". An input that is already sorted skips the sort.
    if (!std::is_sorted(times.begin(), times.end())) {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
    }
    DailyTable out;
    // last[0] holds the value and last[1..n_sec] the closes; it is reset at the start of each day.
    std::vector<double> last(n_sec + 1, kNaN);
    std::size_t i = 0;
    while (i < n) {
        const std::int64_t day = day_of(times[order[i]]);
        std::fill(last.begin(), last.end(), kNaN);
        for (; i < n && day_of(times[order[i]]) == day; ++i) {
            const std::size_t r = order[i];
            if (!std::isnan(value[r])) last[0] = value[r];
            const double* c = close.data() + r * n_sec;
            for (std::size_t k = 0; k < n_sec; ++k)
                if (!std::isnan(c[k])) last[k + 1] = c[k];
        }
        // A day is dropped if any column has no non-NaN value; for example, a day whose closes for
        // one security are all NaN is left out even when its values exist.
        if (std::any_of(last.begin(), last.end(), [](double v) { return std::isnan(v); })) continue;
        out.days.push_back(day);
        out.value.push_back(last[0]);
        out.close.insert(out.close.end(), last.begin() + 1, last.end());
    }
    return out;
}

std::size_t count_days(const std::vector<std::int64_t>& times) {
    std::vector<std::int64_t> days(times.size());
    for (std::size_t r = 0; r < days.size(); ++r) days[r] = day_of(times[r]);
    // A run's rows are in time order: sorting is then only a check.
    if (!std::is_sorted(days.begin(), days.end())) std::sort(days.begin(), days.end());
    return static_cast<std::size_t>(std::unique(days.begin(), days.end()) - days.begin());
}

bool days_in_nanosecond_range(const std::vector<std::int64_t>& times) {
    return std::all_of(times.begin(), times.end(),
                       [](std::int64_t t) { return day_in_nanosecond_range(day_of(t)); });
}

DailyReturns daily_returns(const std::vector<double>& x, const std::vector<std::int64_t>& days) {
    DailyReturns out;
    // Fewer than two days give an empty result; days needs at least x.size() entries.
    for (std::size_t d = 1; d < x.size(); ++d) {
        // Every return divides by x[0], the first day's value, not the previous day's: x = {100,
        // 110, 99} gives 0.1 and -0.11. A 0/0 or NaN input is skipped, while a nonzero difference
        // over a zero x[0] gives an infinity that is kept.
        const double r = (x[d] - x[d - 1]) / x[0];
        if (std::isnan(r)) continue;
        out.days.push_back(days[d]);
        out.values.push_back(r);
    }
    return out;
}

std::vector<double> benchmark_values(const DailyTable& daily, const std::vector<double>& lots) {
    const std::size_t n_days = daily.days.size();
    const std::size_t n_sec = lots.size();
    std::vector<double> out(n_days, 0.0);
    // Securities form the outer loop, so each day's sum is built in security order from 0.0 and
    // the rounding follows that order.
    for (std::size_t k = 0; k < n_sec; ++k)
        for (std::size_t d = 0; d < n_days; ++d) out[d] = out[d] + daily.close[d * n_sec + k] * lots[k];
    return out;
}

}  // namespace lt_performance
