// The equity-curve chart: portfolio value with its two largest drawdowns, and the step changes.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "charts.hpp"
#include "charts_cells.hpp"
#include "charts_literal.hpp"
#include "lt/args.hpp"
#include "lt/bind.hpp"
#include "lt/datetime.hpp"
#include "lt/host.hpp"
#include "statistics_host.hpp"
#include "statistics_literal.hpp"
#include "statistics_pool.hpp"
#include "statistics_reader.hpp"
#include "statistics_sum.hpp"

namespace lt_performance {

namespace {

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
    return lt::steal_as<py::str>(PyObject_Format(py::float_(v).ptr(), py::str(pattern).ptr()));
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
    return lt::steal(PyNumber_Float(cell.ptr()));
}

// a later than b.
bool later(const lt::DateTimeFields& a, const lt::DateTimeFields& b) {
    return std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second, a.microsecond) >
           std::tie(b.year, b.month, b.day, b.hour, b.minute, b.second, b.microsecond);
}

// The host's text of a naive date-time: the fraction only when it is not zero.
std::string datetime_text(const lt::DateTimeFields& f) {
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                          f.minute, f.second);
    if (f.microsecond) n += std::snprintf(buf + n, sizeof buf - n, ".%06d", f.microsecond);
    return std::string(buf, static_cast<size_t>(n));
}

// Exactly a host date-time without a zone, whose comparisons are those of its fields.
bool is_naive_datetime(py::handle v) {
    static const char* kDatetime = "datetime";
    py::object type = lt::module_attr(kDatetime, "datetime");
    return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr()) && v.attr("tzinfo").is_none();
}

lt::DateTimeFields fields_of(py::handle v) {
    lt::DateTimeFields f;
    f.year = v.attr("year").cast<int>();
    f.month = v.attr("month").cast<int>();
    f.day = v.attr("day").cast<int>();
    f.hour = v.attr("hour").cast<int>();
    f.minute = v.attr("minute").cast<int>();
    f.second = v.attr("second").cast<int>();
    f.microsecond = v.attr("microsecond").cast<int>();
    return f;
}

// The kept rows of the equity curve: their time texts and values, in file order.
struct Kept {
    py::object dt;  // an array of the time texts (host objects), which the charting library takes over as a block
    std::vector<double> spv;
};

// The time texts as an array of texts: the charting library takes it over as a block where a
// list is walked and copied element by element; the page shows the same texts.
py::object object_array(const py::list& texts) {
    return py::module_::import("numpy").attr("array")(texts, py::arg("dtype") = "object");
}

// The host's way: every row time a host date-time, every comparison the host's.
Kept keep_rows_host(std::vector<py::object> times, const std::vector<py::object>& values, py::object start,
                    py::object end, py::handle freq) {
    const size_t rows = times.size();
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
        HostTurns turns;
        for (size_t i = 0; i < rows; ++i) {
            turns.step();
            dates[i] = times[i].attr("date")();
            last_of_date[dates[i]] = py::int_(i);
        }
        for (size_t i = 0; i < rows; ++i) {
            turns.step();
            keep[i] = last_of_date[dates[i]].cast<size_t>() == i;
        }
    }

    Kept out;
    py::list dt;
    HostTurns turns;
    for (size_t i = 0; i < rows; ++i) {
        turns.step();
        if (!keep[i] || !lt::compare(start, times[i], Py_LE) || !lt::compare(times[i], end, Py_LE)) continue;
        dt.append(py::str(times[i]));
        const double v = PyFloat_AsDouble(values[i].ptr());
        if (v == -1.0 && PyErr_Occurred()) lt::throw_pending();
        out.spv.push_back(v);
    }
    out.dt = object_array(dt);
    return out;
}

// Row time and value of every row, as the host computes them, from pandas' reading.
Kept keep_rows_pandas(py::handle result_path, py::object start, py::object end, py::handle freq) {
    py::object pd = lt::module_attr(kModule, "pd");
    py::object table = pd.attr("read_csv")(result_path);
    std::vector<py::object> datetime_cells = column_cells(table, "datetime");
    std::vector<py::object> value_cells = column_cells(table, "strategy_portfolio_value");
    const size_t rows = datetime_cells.size();
    std::vector<py::object> times(rows), values(rows);
    HostTurns turns;
    for (size_t i = 0; i < rows; ++i) {
        turns.step();
        times[i] = latest_datetime(decode_literal(datetime_cells[i]));
    }
    for (size_t i = 0; i < rows; ++i) {
        turns.step();
        values[i] = row_value(value_cells[i]);
    }
    return keep_rows_host(std::move(times), values, std::move(start), std::move(end), freq);
}

// What the native decoding of the two columns found, row by row; a row it is not certain of is
// left to the host.
struct DecodedRows {
    std::vector<lt::DateTimeFields> fields;
    std::vector<std::uint8_t> time_native;
    std::vector<double> spv;
    std::vector<std::uint8_t> value_native;

    explicit DecodedRows(size_t rows) : fields(rows), time_native(rows, 0), spv(rows), value_native(rows, 0) {}
};

// Decodes rows [begin, end) of the file: the latest of each time cell's entries, and the host's
// sum() of each value cell, where every entry is of the common forms. Touches no host object.
void decode_rows(const ResultFile& file, size_t begin, size_t end, DecodedRows& out) {
    literal::NodeTree tree;
    const BuiltinSum sum{PY_VERSION_HEX >= 0x030C0000};
    for (size_t i = begin; i < end; ++i) {
        ResultFile::Cell c = file.cell(0, i);
        std::optional<lt::DateTimeFields> latest;
        if (!c.missing && tree.parse(c.text) && tree.root().kind == literal::Kind::List && tree.root().count > 0) {
            const literal::Node& list = tree.root();
            for (uint32_t k = 0; k < list.count; ++k) {
                const literal::Node& e = tree.entry(list, k);
                std::optional<lt::DateTimeFields> f;
                if (e.kind == literal::Kind::Str) f = lt::parse_datetime_fast(e.s);
                if (!f) {
                    latest.reset();
                    break;
                }
                if (!latest || later(*f, *latest)) latest = f;
            }
        }
        if (latest) {
            out.fields[i] = *latest;
            out.time_native[i] = 1;
        }

        c = file.cell(1, i);
        if (c.missing) {
            out.spv[i] = std::numeric_limits<double>::quiet_NaN();
            out.value_native[i] = 1;
        } else if (tree.parse(c.text) && tree.root().kind == literal::Kind::List) {
            const literal::Node& list = tree.root();
            bool numbers = true;
            for (uint32_t k = 0; numbers && k < list.count; ++k) {
                const literal::Kind kind = tree.entry(list, k).kind;
                numbers = kind == literal::Kind::Int || kind == literal::Kind::Bool || kind == literal::Kind::Float;
            }
            std::optional<double> v;
            if (numbers) v = sum(tree, list);
            if (v) {
                out.spv[i] = *v;
                out.value_native[i] = 1;
            }
        }
    }
}

// The host's text of each kept row's time, in one buffer, made without the host.
struct TimeTexts {
    std::string chars;
    std::vector<size_t> ends;
};

// The kept rows of the native reading (window, then the last row of each date for "daily") and
// their time texts.
void keep_decoded(const DecodedRows& rows, const lt::DateTimeFields& lo, const lt::DateTimeFields& hi, bool daily,
                  std::vector<size_t>& kept, TimeTexts& texts) {
    const size_t n = rows.fields.size();
    const std::vector<lt::DateTimeFields>& fields = rows.fields;
    std::vector<bool> keep(n, true);
    if (daily) {
        std::unordered_map<int64_t, size_t> last_of_date;
        auto date_key = [](const lt::DateTimeFields& f) {
            return (static_cast<int64_t>(f.year) * 16 + f.month) * 32 + f.day;
        };
        for (size_t i = 0; i < n; ++i) last_of_date[date_key(fields[i])] = i;
        for (size_t i = 0; i < n; ++i) keep[i] = last_of_date[date_key(fields[i])] == i;
    }
    for (size_t i = 0; i < n; ++i)
        if (keep[i] && !later(lo, fields[i]) && !later(fields[i], hi)) kept.push_back(i);
    texts.chars.reserve(kept.size() * 19);
    texts.ends.reserve(kept.size());
    for (size_t i : kept) {
        texts.chars += datetime_text(fields[i]);
        texts.ends.push_back(texts.chars.size());
    }
}

// An array of host texts of plain ASCII, made in runs that let other host threads take turns.
py::object ascii_array(const TimeTexts& texts) {
    const size_t n = texts.ends.size();
    py::array out = py::module_::import("numpy").attr("empty")(n, py::arg("dtype") = "object");
    auto** slots = static_cast<PyObject**>(out.mutable_data());
    HostTurns turns;
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        turns.step();
        const size_t len = texts.ends[i] - at;
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
        if (!text) lt::throw_pending();
        std::memcpy(PyUnicode_1BYTE_DATA(text), texts.chars.data() + at, len);
        at = texts.ends[i];
        PyObject* before = slots[i];
        slots[i] = text;
        Py_XDECREF(before);
    }
    return out;
}

// The same from the native reading of the file: the rows the native decoding was sure of come
// from `decoded`, every other row is the host's, read in row order (time column first) so the
// results, notices and errors are the host's own. The rows are kept natively while every row
// time is a naive date-time of the common forms and the window bounds are naive date-times or
// none; anything else takes the host's way.
Kept keep_rows_native(const ResultFile& file, DecodedRows& decoded, py::object start, py::object end,
                      py::handle freq) {
    const size_t rows = file.rows();
    auto host_cell = [&](size_t column, size_t row) -> py::object {
        ResultFile::Cell c = file.cell(column, row);
        if (c.missing) return py::float_(std::numeric_limits<double>::quiet_NaN());
        return lt::str_from_utf8(c.text);
    };
    HostTurns turns;

    // Row times: every row a host date-time from the first row the host has to read on.
    std::vector<py::object> host_times;
    for (size_t i = 0; i < rows; ++i) {
        if (decoded.time_native[i] && host_times.empty()) continue;
        turns.step();
        if (host_times.empty()) {
            host_times.reserve(rows);
            for (size_t k = 0; k < i; ++k) host_times.push_back(lt::make_datetime(decoded.fields[k]));
        }
        host_times.push_back(decoded.time_native[i] ? lt::make_datetime(decoded.fields[i])
                                                    : latest_datetime(decode_literal(host_cell(0, i))));
    }

    // Row values the host sums. A sum that is no number (a complex one, say) fails only where a
    // kept row converts it: the host's way.
    std::vector<double>& spv = decoded.spv;
    std::vector<py::object> odd_values(rows);
    bool any_odd = false;
    for (size_t i = 0; i < rows; ++i) {
        if (decoded.value_native[i]) continue;
        turns.step();
        py::object value = row_value(host_cell(1, i));
        const double d = PyFloat_AsDouble(value.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            odd_values[i] = value;
            any_odd = true;
        }
        spv[i] = d;
    }

    const bool naive_start = start.is_none() || is_naive_datetime(start);
    const bool naive_end = end.is_none() || is_naive_datetime(end);
    if (!host_times.empty() || any_odd || !naive_start || !naive_end) {
        if (host_times.empty())
            for (size_t k = 0; k < rows; ++k) host_times.push_back(lt::make_datetime(decoded.fields[k]));
        std::vector<py::object> host_values(rows);
        for (size_t k = 0; k < rows; ++k) {
            turns.step();
            host_values[k] = odd_values[k] ? odd_values[k] : py::object(py::float_(spv[k]));
        }
        return keep_rows_host(std::move(host_times), host_values, std::move(start), std::move(end), freq);
    }

    if (rows == 0 && (start.is_none() || end.is_none()))
        throw py::index_error("single positional indexer is out-of-bounds");
    const lt::DateTimeFields lo = start.is_none() ? decoded.fields.front() : fields_of(start);
    const lt::DateTimeFields hi = end.is_none() ? decoded.fields.back() : fields_of(end);
    const bool daily = PyUnicode_CompareWithASCIIString(freq.ptr(), "daily") == 0;

    std::vector<size_t> kept;
    TimeTexts texts;
    {
        py::gil_scoped_release unlocked;
        keep_decoded(decoded, lo, hi, daily, kept, texts);
    }
    Kept out;
    out.spv.reserve(kept.size());
    for (size_t i : kept) out.spv.push_back(spv[i]);
    out.dt = ascii_array(texts);
    return out;
}

py::object plot_pnl(py::handle result_path, py::object start, py::object end, py::handle freq,
                    py::handle title, py::handle auto_open) {
    // The file is read and its cells decoded with the interpreter let go: other host threads run
    // meanwhile. Host objects are made afterwards, from the plain results.
    std::unique_ptr<ResultFile> file;
    std::optional<DecodedRows> decoded;
    if (std::optional<std::string> path = native_path(result_path)) {
        py::gil_scoped_release unlocked;
        file = ResultFile::open(*path, {"datetime", "strategy_portfolio_value"});
        if (file && file->has(0) && file->has(1)) {
            decoded.emplace(file->rows());
            const RowRanges ranges = row_ranges(file->rows());
            run_parallel(ranges.pieces, [&](std::size_t i) { decode_rows(*file, ranges.begin(i), ranges.end(i), *decoded); });
        }
    }
    if (file && !file->has(0)) lt::raise(PyExc_KeyError, py::str("datetime"));
    if (file && !file->has(1)) lt::raise(PyExc_KeyError, py::str("strategy_portfolio_value"));
    Kept kept = file ? keep_rows_native(*file, *decoded, std::move(start), std::move(end), freq)
                     : keep_rows_pandas(result_path, std::move(start), std::move(end), freq);
    const py::object& dt_array = kept.dt;
    const std::vector<double>& spv = kept.spv;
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
    py::object dt_after_first = dt_array[py::slice(1, static_cast<py::ssize_t>(n), 1)];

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
    auto time_at = [&](size_t k) { return dt_array[py::int_(k)]; };
    for (size_t k : {ni, nj}) nominal_x.append(time_at(k)), nominal_y.append(spv[k]);
    for (size_t k : {pi, pj}) percentage_x.append(time_at(k)), percentage_y.append(spv[k]);
    py::dict red;
    red["color"] = "red";

    fig.attr("add_trace")(go.attr("Scatter")(py::arg("x") = dt_array, py::arg("y") = spv_array,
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
    lt::def(
        m, "plot_pnl",
        {"result_path", {"start", py::none()}, {"end", py::none()}, {"freq", py::str("1min")},
         {"title", py::str("P&L")}, {"auto_open", py::bool_(false)}},
        [](py::str result_path, py::object start, py::object end, py::str freq, py::str title,
           py::object auto_open) { return plot_pnl(result_path, start, end, freq, title, auto_open); },
        lt::Signature::CountStyle::Bounds,
        "plot_pnl(result_path, start=None, end=None, freq='1min', title='P&L', auto_open=False)\n--\n\n"
        "Plot portfolio equity curve, and specify maximum drawdown of the curve, with the change of\n"
        "the portfolio value at every step below. Written as \"pnl_<title>.html\" beside the result\n"
        "file.");
}

}  // namespace lt_performance
