// The parts of the metrics module, each adding its functions to the module in turn.
#pragma once
#include <pybind11/pybind11.h>

namespace lt_metrics {
namespace py = pybind11;

void add_timing_functions(py::module_& m);      // convert_time, holding_period
void add_percentile(py::module_& m);            // percentile
void add_ratios(py::module_& m);                // sharpe_ratio, information_ratio, modigliani_ratio
void add_drawdown(py::module_& m);              // rolling_maximum_drawdown

}  // namespace lt_metrics
