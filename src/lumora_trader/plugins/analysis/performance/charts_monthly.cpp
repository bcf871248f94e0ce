// The monthly P&L chart of one trade sheet of the statistics workbook.
#include "charts.hpp"
#include "lt/args.hpp"
#include "lt/bind.hpp"
#include "lt/host.hpp"

namespace lt_performance {

namespace {

py::object plot_monthly_pnl(py::str stats_path, py::str target) {
    py::object pd = lt::module_attr(kModule, "pd");
    py::object trades = pd.attr("read_excel")(stats_path, py::arg("sheet_name") = target);
    // Month-end bins, every month from the first to the last trade, each labelled with its last
    // day ("ME" is the current spelling of the month-end frequency).
    py::object df_monthly =
        trades.attr("groupby")(pd.attr("Grouper")(py::arg("key") = "date", py::arg("freq") = "1ME"))
            .attr("sum")();
    df_monthly = df_monthly.attr("assign")(py::arg("date") = df_monthly.attr("index"));

    py::object fig = lt::module_attr(kModule, "px").attr("bar")(df_monthly, py::arg("x") = "date",
                                                               py::arg("y") = "pnl");
    fig.attr("update_layout")(py::arg("bargap") = 0.2);
    fig.attr("layout").attr("title") = "Monthly P&L";
    fig.attr("update")(py::arg("layout_xaxis_rangeslider_visible") = false);

    py::str path = sibling_path(stats_path, py::str("monthly_pnl.html"));
    plotly_offline_plot()(fig, py::arg("filename") = path);
    lt::print_objects(concat(py::str("Saved to "), path));
    return py::none();
}

}  // namespace

void def_plot_monthly_pnl(py::module_& m) {
    lt::def(
        m, "plot_monthly_pnl", {"stats_path", {"target", py::str("total_trades")}},
        [](py::str stats_path, py::str target) { return plot_monthly_pnl(stats_path, target); },
        lt::Signature::CountStyle::Bounds,
        "plot_monthly_pnl(stats_path, target='total_trades')\n--\n\n"
        "Bar chart of the P&L per calendar month of one trade sheet of the statistics workbook,\n"
        "written as \"monthly_pnl.html\" beside it.");
}

}  // namespace lt_performance
