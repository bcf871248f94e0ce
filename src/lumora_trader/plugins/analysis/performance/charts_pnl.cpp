// The equity-curve chart: portfolio value with its two largest drawdowns, and the step changes.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "charts.hpp"
#include "charts_cells.hpp"
#include "charts_literal.hpp"
#include "lt/args.hpp"
#include "lt/host.hpp"

namespace lt_performance {

namespace {
constexpr const char* kModule = "lumora_trader.plugins.analysis.performance";

// First index of the largest value, a NaN counting above every number (the first NaN wins), as
// the array library's argmax has it. Over [0, n).
size_t argmax_nan_first(const std::vector<double>& v, size_t n) {
    size_t best = 0;
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(v[i])) return i;
        if (v[i] > v[best]) best = i;
    }
    return best;
}

// Running maximum that, like the array library's, stays NaN once a NaN has been met.
std::vector<double> running_max(const std::vector<double>& v) {
    std::vector<double> m(v.size());
    double cur = v.empty() ? 0.0 : v[0];
    for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) cur = (std::isnan(cur) || std::isnan(v[i])) ? NAN : (v[i] > cur ? v[i] : cur);
        m[i] = cur;
    }
    return m;
}

// Trough, then peak: the deepest point of `fall` and the highest value before it.
std::pair<size_t, size_t> trough_and_peak(const std::vector<double>& spv, const std::vector<double>& fall) {
    const size_t trough = argmax_nan_first(fall, fall.size());
    const size_t peak = trough == 0 ? 0 : argmax_nan_first(spv, trough);
    return {trough, peak};
}

py::str format_float(double v, const char* pattern) {
    PyObject* r = PyObject_Format(py::float_(v).ptr(), py::str(pattern).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

py::str drawdown_label(const char* prefix, const std::vector<double>& spv, size_t trough, size_t peak) {
    const double fall = spv[trough] - spv[peak];
    const double percent = (spv[trough] - spv[peak]) / spv[peak] * 100;
    return py::str(std::string(prefix) + format_float(fall, ".2f").cast<std::string>() + "(" +
                   format_float(percent, ".2f").cast<std::string>() + "%)");
}

// The row value: the sum of a text cell's entries as they are, any other cell as a float.
py::object row_value(py::handle cell) {
    if (PyUnicode_Check(cell.ptr())) return sum_entries(decode_literal(cell));
    PyObject* f = PyNumber_Float(cell.ptr());
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

bool le(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object plot_pnl(py::handle result_path, py::object start, py::object end, py::handle freq,
                    py::handle title, py::handle auto_open) {
    py::object pd = lt::module_attr(kModule, "pd");
    py::object table = pd.attr("read_csv")(result_path);

    std::vector<py::object> datetime_cells = column_cells(table, "datetime");
    std::vector<py::object> value_cells = column_cells(table, "strategy_portfolio_value");
    const size_t rows = datetime_cells.size();
    std::vector<py::object> times(rows), values(rows);
    for (size_t i = 0; i < rows; ++i) times[i] = latest_datetime(decode_literal(datetime_cells[i]));
    for (size_t i = 0; i < rows; ++i) values[i] = row_value(value_cells[i]);

    if (start.is_none()) {
        if (rows == 0) throw py::index_error("single positional indexer is out-of-bounds");
        start = times.front();
    }
    if (end.is_none()) {
        if (rows == 0) throw py::index_error("single positional indexer is out-of-bounds");
        end = times.back();
    }

    // The last row of each calendar date, kept in file order.
    std::vector<bool> keep(rows, true);
    if (PyUnicode_CompareWithASCIIString(freq.ptr(), "daily") == 0) {
        py::dict last_of_date;
        std::vector<py::object> dates(rows);
        for (size_t i = 0; i < rows; ++i) {
            dates[i] = times[i].attr("date")();
            last_of_date[dates[i]] = py::int_(i);
        }
        for (size_t i = 0; i < rows; ++i) keep[i] = last_of_date[dates[i]].cast<size_t>() == i;
    }

    py::list dt;
    std::vector<double> spv;
    for (size_t i = 0; i < rows; ++i) {
        if (!keep[i] || !le(start, times[i]) || !le(times[i], end)) continue;
        dt.append(py::str(times[i]));
        const double v = PyFloat_AsDouble(values[i].ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        spv.push_back(v);
    }
    const size_t n = spv.size();
    if (n <= 1) {
        lt::print("backtest period is NOT long enough to display daily pnl");
        return py::none();
    }

    const std::vector<double> peak_so_far = running_max(spv);
    std::vector<double> fall(n), ratio(n);
    for (size_t i = 0; i < n; ++i) {
        fall[i] = peak_so_far[i] - spv[i];
        ratio[i] = (peak_so_far[i] - spv[i]) / peak_so_far[i];
    }
    const auto [ni, nj] = trough_and_peak(spv, fall);
    const auto [pi, pj] = trough_and_peak(spv, ratio);

    std::vector<double> steps(n - 1);
    double step_max = 0, step_min = 0;
    size_t ups = 0, downs = 0;
    for (size_t i = 1; i < n; ++i) {
        const double d = spv[i] - spv[i - 1];
        steps[i - 1] = d;
        if (i == 1) {
            step_max = step_min = d;
        } else if (std::isnan(step_max) || std::isnan(d)) {
            step_max = step_min = NAN;
        } else {
            step_max = d > step_max ? d : step_max;
            step_min = d < step_min ? d : step_min;
        }
        ups += d > 0;
        downs += d < 0;
    }

    py::str bar_label = py::str("{0} {1:.0f}, {2:.0f}; {3}, {4}, {5}")
                            .format(freq, step_max, step_min, ups, downs, n - 1);

    py::object go = lt::module_attr(kModule, "go");
    py::array_t<double> spv_array(static_cast<py::ssize_t>(n), spv.data());
    py::array_t<double> steps_array(static_cast<py::ssize_t>(n - 1), steps.data());
    py::list dt_after_first = dt[py::slice(1, static_cast<py::ssize_t>(n), 1)];

    py::list row_width;
    row_width.append(0.2);
    row_width.append(0.7);
    py::list specs;
    for (int r = 0; r < 2; ++r) {
        py::dict cell;
        cell["secondary_y"] = false;
        py::list row;
        row.append(cell);
        specs.append(row);
    }
    py::object fig = lt::module_attr(kModule, "make_subplots")(
        py::arg("rows") = 2, py::arg("cols") = 1, py::arg("shared_xaxes") = true,
        py::arg("vertical_spacing") = 0.03,
        py::arg("subplot_titles") = py::make_tuple("Portfolio P&L", "Daily P&L"),
        py::arg("row_width") = row_width, py::arg("specs") = specs);

    py::list nominal_x, nominal_y, percentage_x, percentage_y;
    for (size_t k : {ni, nj}) nominal_x.append(dt[k]), nominal_y.append(spv[k]);
    for (size_t k : {pi, pj}) percentage_x.append(dt[k]), percentage_y.append(spv[k]);
    py::dict red;
    red["color"] = "red";

    fig.attr("add_trace")(go.attr("Scatter")(py::arg("x") = dt, py::arg("y") = spv_array,
                                             py::arg("mode") = "lines+markers",
                                             py::arg("name") = "Portfolio value"),
                          py::arg("row") = 1, py::arg("col") = 1);
    fig.attr("add_trace")(go.attr("Scatter")(py::arg("x") = nominal_x, py::arg("y") = nominal_y,
                                             py::arg("mode") = "markers",
                                             py::arg("name") = drawdown_label("Nominal MDD ", spv, ni, nj)),
                          py::arg("row") = 1, py::arg("col") = 1);
    fig.attr("add_trace")(
        go.attr("Scatter")(py::arg("x") = percentage_x, py::arg("y") = percentage_y,
                           py::arg("mode") = "markers",
                           py::arg("name") = drawdown_label("Percentage MDD ", spv, pi, pj)),
        py::arg("row") = 1, py::arg("col") = 1);
    fig.attr("add_trace")(go.attr("Bar")(py::arg("x") = dt_after_first, py::arg("y") = steps_array,
                                         py::arg("name") = bar_label, py::arg("marker") = red),
                          py::arg("row") = 2, py::arg("col") = 1);

    fig.attr("layout").attr("update")(py::arg("title") = title, py::arg("bargap") = 0);
    fig.attr("update")(py::arg("layout_xaxis_rangeslider_visible") = false);

    py::str path = sibling_path(result_path, concat(concat(py::str("pnl_"), title), py::str(".html")));
    plotly_offline_plot()(fig, py::arg("filename") = path, py::arg("auto_open") = auto_open);
    lt::print_objects(concat(py::str("Saved to "), path));
    return py::none();
}

}  // namespace

void def_plot_pnl(py::module_& m) {
    m.def(
        "plot_pnl",
        [](py::args args, py::kwargs kwargs) {
            static const auto& sig = *new lt::Signature(
                "plot_pnl",
                {"result_path", {"start", py::none()}, {"end", py::none()},
                 {"freq", py::str("1min")}, {"title", py::str("P&L")}, {"auto_open", py::bool_(false)}},
                lt::Signature::CountStyle::Bounds);
            auto a = sig.bind(args, kwargs);
            py::str result_path = lt::arg_str(a[0], "result_path");
            py::str freq = lt::arg_str(a[3], "freq");
            py::str title = lt::arg_str(a[4], "title");
            return plot_pnl(result_path, a[1], a[2], freq, title, a[5]);
        },
        "plot_pnl(result_path, start=None, end=None, freq='1min', title='P&L', auto_open=False)\n--\n\n"
        "Plot portfolio equity curve, and specify maximum drawdown of the curve, with the change of\n"
        "the portfolio value at every step below. Written as \"pnl_<title>.html\" beside the result\n"
        "file.");
}

}  // namespace lt_performance
