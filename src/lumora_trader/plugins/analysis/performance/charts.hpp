// The performance charts: module-level chart functions of the analysis module.
#pragma once
#include <pybind11/pybind11.h>

#include "performance_setup.hpp"

namespace lt_performance {
namespace py = pybind11;

// Defines the chart functions on the module, in their load order.
void register_charts(py::module_& m);

// One definition each, called by register_charts.
void def_plot_pnl(py::module_& m);
void def_get_signal_from_action(py::module_& m);
void def_plot_pnl_with_category(py::module_& m);
void def_string_to_numbers(py::module_& m);
void def_plot_signals(py::module_& m);
void def_plot_monthly_pnl(py::module_& m);

// Shared by the writers: "<parent of path>/<file name>" as the host's path type words the parent.
py::str sibling_path(py::handle path, py::handle file_name);
// a + b for two host texts.
py::str concat(py::handle a, py::handle b);
// offline.plot through the module's binding, read at call time.
py::object plotly_offline_plot();

}  // namespace lt_performance
