// Pieces shared by the statistics sources.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace lt_performance {
namespace py = pybind11;

constexpr const char* kPerformanceModule = "lumora_trader.plugins.analysis.performance";
constexpr const char* kMetricsModule = "lumora_trader.plugins.analysis.metrics";

// Microseconds since 1970-01-01 for a naive date-time, and back.
std::int64_t days_from_civil(int y, int m, int d);
void civil_from_days(std::int64_t z, int& y, int& m, int& d);
std::int64_t floor_div(std::int64_t a, std::int64_t b);
constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000LL;

// "%Y-%m-%d %H:%M:%S" of a time in microseconds (the fraction dropped).
std::string format_stamp(std::int64_t micros);

void calc_statistics(py::object self);
void save(py::object self);

}  // namespace lt_performance
