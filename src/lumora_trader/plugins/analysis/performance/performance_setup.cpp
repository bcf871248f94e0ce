#include "performance_setup.hpp"

#include <initializer_list>
#include <string>

#include "lt/bind.hpp"

namespace lt_performance {

namespace {

// The desktop-automation package only sizes one chart, so the module loads without it. On a
// host without a display its import fails with the package's own errors (not only ImportError);
// any ordinary exception counts as "absent". Interrupts and exits still propagate.
py::object optional_pyautogui() {
    try {
        return py::module_::import("pyautogui");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

}  // namespace

void bind_dependencies(py::module_& m) {
    m.attr("os") = py::module_::import("os");
    m.attr("ast") = py::module_::import("ast");
    for (const char* name : {"List", "Dict", "Any"}) m.attr(name) = lt::import_from("typing", name);
    m.attr("datetime") = lt::import_from("datetime", "datetime");
    m.attr("Path") = lt::import_from("pathlib", "Path");
    m.attr("literal_eval") = lt::import_from("ast", "literal_eval");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pyautogui") = optional_pyautogui();
    m.attr("px") = py::module_::import("plotly.express");
    m.attr("go") = py::module_::import("plotly.graph_objects");
    m.attr("offline") = py::module_::import("plotly.offline");
    m.attr("make_subplots") = lt::import_from("plotly.subplots", "make_subplots");
    m.attr("try_parsing_datetime") = lt::import_from("lumora_trader.core.utility", "try_parsing_datetime");
    for (const char* name : {"percentile", "convert_time", "holding_period", "sharpe_ratio",
                             "information_ratio", "modigliani_ratio", "rolling_maximum_drawdown"})
        m.attr(name) = lt::import_from("lumora_trader.plugins.analysis.metrics", name);
}

void add_construction(py::module_& m, lt::ClassBuilder& cls) {
    // Aggregations of a series of trade profits; each one's name labels its row of the summary
    // sheets. There is deliberately no 25th to 75th percentile.
    py::list metrics;
    for (const char* name : {"sum", "count", "mean", "max", "min"}) metrics.append(py::str(name));
    metrics.append(m.attr("np").attr("std"));
    py::object percentile = m.attr("percentile");
    for (int n : {5, 10, 15, 20, 80, 85, 90, 95}) metrics.append(percentile(n));
    cls.attr("metrics", metrics);

    // Both checked before either is stored; nothing is read or opened here.
    cls.def("__init__", {"instruments", "result_path"},
            [](py::object self, py::dict instruments, py::str result_path) {
                self.attr("instruments") = instruments;
                self.attr("result_path") = result_path;
            },
            lt::Signature::CountStyle::Bounds, lt::ErrorName{"__init__"});
}

}  // namespace lt_performance
