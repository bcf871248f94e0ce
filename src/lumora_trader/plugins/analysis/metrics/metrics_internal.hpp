// The parts of the metrics module, each adding its functions to the module in turn.
#pragma once
#include <pybind11/pybind11.h>

#include "lt/args.hpp"

namespace lt_metrics {
namespace py = pybind11;

void add_timing_functions(py::module_& m);      // convert_time, holding_period
void add_percentile(py::module_& m);            // percentile
void add_ratios(py::module_& m);                // sharpe_ratio, information_ratio, modigliani_ratio
void add_drawdown(py::module_& m);              // rolling_maximum_drawdown

// Signatures live as long as the process: they hold host objects (defaults) that must not be
// released after the interpreter has gone.
inline const lt::Signature& signature(std::string name, std::vector<lt::Signature::Param> params) {
    return *new lt::Signature(std::move(name), std::move(params), lt::Signature::CountStyle::Bounds);
}

}  // namespace lt_metrics
