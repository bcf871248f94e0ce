#include "charts.hpp"

#include "lt/host.hpp"

namespace lt_performance {

py::str concat(py::handle a, py::handle b) {
    return lt::steal_as<py::str>(PyUnicode_Concat(a.ptr(), b.ptr()));
}

py::str sibling_path(py::handle path, py::handle file_name) {
    // The parent as the caller wrote it ("." for a bare name), never resolved or escaped.
    py::object parent = lt::module_attr(kModule, "Path")(path).attr("parent");
    return concat(concat(py::str(parent), py::str("/")), file_name);
}

py::object plotly_offline_plot() { return lt::module_attr(kModule, "offline").attr("plot"); }

void register_charts(py::module_& m) {
    py::options options;
    options.disable_function_signatures();  // each docstring starts with its own text signature
    def_plot_pnl(m);
    def_get_signal_from_action(m);
    def_plot_pnl_with_category(m);
    def_string_to_numbers(m);
    def_plot_signals(m);
    def_plot_monthly_pnl(m);
}

}  // namespace lt_performance
