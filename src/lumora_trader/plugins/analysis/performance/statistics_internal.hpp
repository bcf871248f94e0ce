// The stages of calc_statistics and what they hand on, shared by the statistics sources.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lt_performance {
namespace py = pybind11;


class ResultColumns;

// What the daily series stage hands on: the row times and the number of their calendar days.
struct RowTimes {
    std::vector<std::int64_t> times;  // microseconds since 1970-01-01, one per row
    std::size_t n_days = 0;
};

// Row times, row values, close table, daily table, the four ratios (set as strategy_metrics).
void daily_series_stage(py::handle self, ResultColumns& cols, RowTimes& rows);

struct Trades {
    py::list win, loss, flat;
};

// Replays the action rows into closed trades.
void pairing_stage(py::handle instruments, ResultColumns& cols, const RowTimes& rows,
                   Trades& trades);
// The trade table of a non-empty list, with sessions and holding periods.
py::object trade_table(const py::list& trades);

void calc_statistics(py::object self);
void save(py::object self);

}  // namespace lt_performance
