// Performance metrics: annualised ratios, rolling drawdown, trade timing functions and named
// percentile aggregators. Stateless; loading it only binds its dependencies and functions.
#include <pybind11/pybind11.h>

#include "lt/module.hpp"
#include "metrics_internal.hpp"

LT_MODULE(metrics, "lumora_trader.plugins.analysis.metrics", m) {
    namespace py = pybind11;
    py::options options;
    options.disable_function_signatures();  // each docstring starts with its own text signature

    m.doc() = "Performance metrics: annualised ratios, rolling drawdown, trade timing and named "
              "percentile aggregators.";
    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");

    lt_metrics::add_timing_functions(m);  // convert_time, holding_period
    lt_metrics::add_percentile(m);
    lt_metrics::add_ratios(m);
    lt_metrics::add_drawdown(m);
}
