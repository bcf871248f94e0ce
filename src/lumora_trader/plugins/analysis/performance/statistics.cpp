// PerformanceCTA.calc_statistics: result file -> daily series and ratios -> paired trades ->
// trade and day statistics and the printed metrics table.
//
// The per-row work (reading the file, decoding the cells, row times, the close table, the daily
// resampling) runs natively on plain buffers. Cells outside the forms the native decoder knows go
// to the host's literal parser, and date-time texts outside the native fast path to the module's
// try_parsing_datetime, so every error and notice stays the host's. pandas and the metrics
// functions are called where their objects are the output: the return series, the ratios, the
// trade tables and the metrics table.
#include "statistics.hpp"

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "lt/args.hpp"
#include "lt/datetime.hpp"
#include "statistics_columns.hpp"
#include "statistics_internal.hpp"
#include "statistics_literal.hpp"

namespace lt_performance {

namespace {

using literal::Kind;
using literal::Node;
using literal::Tree;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void ensure_datetime_api() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
}

std::int64_t micros_of(const lt::DateTimeFields& f) {
    return days_from_civil(f.year, f.month, f.day) * kMicrosPerDay +
           ((static_cast<std::int64_t>(f.hour) * 60 + f.minute) * 60 + f.second) * 1000000LL +
           f.microsecond;
}

// A row time the host handed back (from try_parsing_datetime).
std::int64_t micros_of_host(py::handle value) {
    ensure_datetime_api();
    PyObject* o = value.ptr();
    if (!PyDate_Check(o)) {
        throw py::type_error("a row time must be a date-time, got " +
                             std::string(Py_TYPE(o)->tp_name));
    }
    lt::DateTimeFields f;
    f.year = PyDateTime_GET_YEAR(o);
    f.month = PyDateTime_GET_MONTH(o);
    f.day = PyDateTime_GET_DAY(o);
    if (PyDateTime_Check(o)) {
        f.hour = PyDateTime_DATE_GET_HOUR(o);
        f.minute = PyDateTime_DATE_GET_MINUTE(o);
        f.second = PyDateTime_DATE_GET_SECOND(o);
        f.microsecond = PyDateTime_DATE_GET_MICROSECOND(o);
    }
    return micros_of(f);
}

// The host date-time of a row time.
py::object host_datetime_of(std::int64_t micros) {
    const std::int64_t day = floor_div(micros, kMicrosPerDay);
    const std::int64_t in_day = micros - day * kMicrosPerDay;
    lt::DateTimeFields f;
    civil_from_days(day, f.year, f.month, f.day);
    const std::int64_t secs = in_day / 1000000;
    f.hour = static_cast<int>(secs / 3600);
    f.minute = static_cast<int>(secs / 60 % 60);
    f.second = static_cast<int>(secs % 60);
    f.microsecond = static_cast<int>(in_day % 1000000);
    return lt::make_datetime(f);
}

// pandas holds date-time columns in nanoseconds since 1970 and labels each day by its midnight,
// bounded by the next one: only days whose both midnights it can hold are resampled natively.
bool days_in_native_range(const std::vector<std::int64_t>& times) {
    constexpr std::int64_t kNanosPerDay = 86400LL * 1000000000LL;
    constexpr std::int64_t kFirstDay = std::numeric_limits<std::int64_t>::min() / kNanosPerDay;
    constexpr std::int64_t kLastDay = std::numeric_limits<std::int64_t>::max() / kNanosPerDay - 1;
    for (std::int64_t t : times) {
        const std::int64_t day = floor_div(t, kMicrosPerDay);
        if (day < kFirstDay || day > kLastDay) return false;
    }
    return true;
}

py::object host_text(const ResultColumns::Cell& c) {
    if (c.object) return c.object;
    return py::str(c.text.data(), c.text.size());
}

// The host object of a cell: the native tree when it read the text, otherwise the host's parser
// (which raises the host's error for anything that is not a literal).
py::object decode_with_host(Tree& tree, const ResultColumns::Cell& c) {
    if (c.is_text && tree.parse(c.text)) return tree.to_host(tree.root());
    return literal::host_literal_eval(host_text(c));
}

bool is_number_node(const Node& n) {
    return n.kind == Kind::Int || n.kind == Kind::Float || n.kind == Kind::Bool;
}

// The host's sum() of numbers, starting from the integer 0, to the last bit: an integer phase while
// the entries are integers, then a floating phase; hosts from 3.12 on compensate the floating
// additions (Neumaier) and add the compensation at the end. Returns nullopt when an integer sum
// is not exactly a float (the host is asked then).
// Whole numbers up to 2**53 in magnitude are exactly floats.
constexpr std::int64_t kExactIntLimit = std::int64_t{1} << 53;

// A whole-number row value that no float holds exactly: pandas keeps it exact, so the daily series
// is then left to pandas.
bool inexact_whole_number(py::handle v) {
    if (!PyLong_Check(v.ptr())) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow != 0 || x > kExactIntLimit || x < -kExactIntLimit;
}

struct HostSum {
    bool compensated = false;
    std::optional<double> operator()(const Tree& tree, const Node& list) const {
        std::int64_t i_result = 0;
        std::uint32_t k = 0;
        for (; k < list.count; ++k) {
            const Node& e = tree.entry(list, k);
            if (e.kind == Kind::Float) break;
            if (__builtin_add_overflow(i_result, e.i, &i_result)) return std::nullopt;
        }
        if (k == list.count) {
            if (i_result > kExactIntLimit || i_result < -kExactIntLimit) return std::nullopt;
            return static_cast<double>(i_result);
        }
        double f = static_cast<double>(i_result) + tree.entry(list, k).d;
        double c = 0.0;
        for (++k; k < list.count; ++k) {
            const Node& e = tree.entry(list, k);
            if (e.kind == Kind::Float) {
                double x = e.d;
                if (compensated) {
                    double t = f + x;
                    if (std::fabs(f) >= std::fabs(x))
                        c += (f - t) + x;
                    else
                        c += (x - t) + f;
                    f = t;
                } else {
                    f += x;
                }
            } else {
                f += static_cast<double>(e.i);
            }
        }
        if (c != 0.0 && std::isfinite(c)) f += c;
        return f;
    }
};

double number_of_host(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

struct Security {
    py::object gateway;
    py::object code;
    std::size_t gateway_pos;
    std::size_t pos;
};

struct DailyTable {
    std::vector<std::int64_t> days;  // days since 1970-01-01
    std::vector<double> value;       // last portfolio value of the day
    std::vector<double> close;       // days x securities, last close of the day
};

py::object day_index(const std::vector<std::int64_t>& days) {
    py::list ns;
    // The days were checked to be within the nanosecond range (days_in_native_range).
    for (auto d : days) ns.append(py::int_(d * 86400LL * 1000000000LL));
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    py::object arr = np.attr("array")(ns, py::arg("dtype") = "int64").attr("astype")("datetime64[ns]");
    return pd.attr("DatetimeIndex")(arr, py::arg("name") = "datetime");
}

// (x - x.shift(1)) / x[0], the first day and missing results dropped.
py::object returns_series(const std::vector<double>& x, const std::vector<std::int64_t>& days,
                          const char* name) {
    std::vector<std::int64_t> kept_days;
    py::list values;
    for (std::size_t d = 1; d < x.size(); ++d) {
        double r = (x[d] - x[d - 1]) / x[0];
        if (std::isnan(r)) continue;
        kept_days.push_back(days[d]);
        values.append(py::float_(r));
    }
    py::object pd = py::module_::import("pandas");
    return pd.attr("Series")(values, py::arg("index") = day_index(kept_days),
                             py::arg("name") = name, py::arg("dtype") = "float64");
}

// Daily last values, in time order within each day (stable for equal times), days with a missing
// value in any column left out.
DailyTable resample_daily(const std::vector<std::int64_t>& times, const std::vector<double>& value,
                          const std::vector<double>& close, std::size_t n_sec) {
    const std::size_t n = times.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (!std::is_sorted(times.begin(), times.end())) {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
    }
    DailyTable out;
    std::vector<double> last(n_sec + 1, kNaN);
    std::size_t i = 0;
    while (i < n) {
        const std::int64_t day = floor_div(times[order[i]], kMicrosPerDay);
        std::fill(last.begin(), last.end(), kNaN);
        for (; i < n && floor_div(times[order[i]], kMicrosPerDay) == day; ++i) {
            const std::size_t r = order[i];
            if (!std::isnan(value[r])) last[0] = value[r];
            const double* c = close.data() + r * n_sec;
            for (std::size_t k = 0; k < n_sec; ++k)
                if (!std::isnan(c[k])) last[k + 1] = c[k];
        }
        bool complete = std::none_of(last.begin(), last.end(), [](double v) { return std::isnan(v); });
        if (!complete) continue;
        out.days.push_back(day);
        out.value.push_back(last[0]);
        out.close.insert(out.close.end(), last.begin() + 1, last.end());
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Stage 1: row times, row values, close table, daily table, ratios.

void read_row_times(ResultColumns& cols, std::vector<std::int64_t>& times) {
    cols.require(kDatetime);
    const std::size_t n = cols.rows();
    times.assign(n, 0);
    Tree tree;
    py::object builtins = py::module_::import("builtins");
    py::object host_max = builtins.attr("max");
    py::object try_parse;  // the module's own, fetched at first need
    auto parse_text = [&](py::handle text_obj, std::string_view text) -> std::int64_t {
        if (auto f = lt::parse_datetime_fast(text)) return micros_of(*f);
        if (!try_parse) try_parse = lt::module_attr(kPerformanceModule, "try_parsing_datetime");
        return micros_of_host(try_parse(text_obj));
    };
    for (std::size_t r = 0; r < n; ++r) {
        ResultColumns::Cell c = cols.cell(kDatetime, r);
        py::object decoded;
        if (c.is_text && tree.parse(c.text)) {
            const Node& root = tree.root();
            bool texts = root.kind == Kind::List && root.count > 0;
            for (std::uint32_t k = 0; texts && k < root.count; ++k)
                texts = tree.entry(root, k).kind == Kind::Str;
            if (texts) {
                std::string_view best = tree.entry(root, 0).s;
                for (std::uint32_t k = 1; k < root.count; ++k)
                    if (tree.entry(root, k).s > best) best = tree.entry(root, k).s;
                if (auto f = lt::parse_datetime_fast(best)) {
                    times[r] = micros_of(*f);
                } else {
                    times[r] = parse_text(py::str(best.data(), best.size()), best);
                }
                continue;
            }
            decoded = tree.to_host(root);
        } else {
            decoded = literal::host_literal_eval(host_text(c));
        }
        py::object greatest = host_max(decoded);
        if (PyUnicode_CheckExact(greatest.ptr())) {
            Py_ssize_t len = 0;
            const char* s = PyUnicode_AsUTF8AndSize(greatest.ptr(), &len);
            if (s) {
                times[r] = parse_text(greatest, std::string_view(s, static_cast<std::size_t>(len)));
                continue;
            }
            PyErr_Clear();
        }
        if (!try_parse) try_parse = lt::module_attr(kPerformanceModule, "try_parsing_datetime");
        times[r] = micros_of_host(try_parse(greatest));
    }
}

// Returns true when some row value is a whole number that no float holds exactly.
bool read_row_values(ResultColumns& cols, std::vector<double>& values) {
    cols.require(kPortfolio);
    const std::size_t n = cols.rows();
    values.assign(n, 0.0);
    Tree tree;
    py::object host_sum = py::module_::import("builtins").attr("sum");
    py::object version = py::module_::import("sys").attr("version_info");
    bool inexact = false;
    HostSum sum;
    sum.compensated = py::cast<int>(version[py::int_(0)]) > 3 ||
                      (py::cast<int>(version[py::int_(0)]) == 3 &&
                       py::cast<int>(version[py::int_(1)]) >= 12);
    for (std::size_t r = 0; r < n; ++r) {
        ResultColumns::Cell c = cols.cell(kPortfolio, r);
        py::object decoded;
        if (c.is_text && tree.parse(c.text)) {
            const Node& root = tree.root();
            bool numbers = root.kind == Kind::List;
            for (std::uint32_t k = 0; numbers && k < root.count; ++k)
                numbers = is_number_node(tree.entry(root, k));
            if (numbers) {
                if (auto v = sum(tree, root)) {
                    values[r] = *v;
                    continue;
                }
            }
            decoded = tree.to_host(root);
        } else {
            decoded = literal::host_literal_eval(host_text(c));
        }
        py::object total = host_sum(decoded);
        if (inexact_whole_number(total)) inexact = true;
        values[r] = number_of_host(total);
    }
    return inexact;
}

std::vector<Security> list_securities(py::handle instruments) {
    std::vector<Security> out;
    py::object by_gateway = instruments[py::str("security")];
    std::size_t g = 0;
    for (py::handle gw : by_gateway) {
        std::size_t j = 0;
        for (py::handle code : by_gateway[gw]) {
            out.push_back(Security{py::reinterpret_borrow<py::object>(gw),
                                   py::reinterpret_borrow<py::object>(code), g, j});
            ++j;
        }
        ++g;
    }
    return out;
}

// Entry [i][j] of a decoded close cell as a number (NaN for None). Exotic entries (texts,
// containers) have no meaning as a price; they are refused rather than guessed at.
double close_entry_of_host(py::handle cell_value, const Security& s) {
    py::object gw_entry = cell_value[py::int_(s.gateway_pos)];
    py::object v = gw_entry[py::int_(s.pos)];
    if (v.is_none()) return kNaN;
    if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) return number_of_host(v);
    std::string message = "close of " + py::str(s.gateway).cast<std::string>() + " " +
                          py::str(s.code).cast<std::string>() +
                          " is not a number: " + py::repr(v).cast<std::string>();
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

// Interrupts, exits and memory exhaustion are no fault of the cell: they leave at once.
bool passes_through(const py::error_already_set& e) {
    return !e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError);
}

// Every close cell decoded once into rows x securities. The errors come out as reading each
// security's column in turn would give them: the first security with a failing row, at its first
// failing row. The first error met for a security is kept and raised as it was.
void read_close_table(ResultColumns& cols, const std::vector<Security>& secs,
                      std::vector<double>& close) {
    const std::size_t n = cols.rows();
    const std::size_t s_count = secs.size();
    close.assign(n * s_count, kNaN);
    if (s_count == 0) return;
    cols.require(kClose);
    std::vector<std::optional<py::error_already_set>> first_error(s_count);
    Tree tree;
    std::vector<double> flat;
    std::vector<std::uint32_t> counts;
    std::vector<std::size_t> offsets;
    for (std::size_t r = 0; r < n; ++r) {
        ResultColumns::Cell c = cols.cell(kClose, r);
        double* row = close.data() + r * s_count;
        if (c.is_text && literal::read_number_matrix(c.text, flat, counts)) {
            offsets.assign(counts.size(), 0);
            for (std::size_t g = 1; g < counts.size(); ++g) offsets[g] = offsets[g - 1] + counts[g - 1];
            bool complete = true;
            for (std::size_t k = 0; k < s_count; ++k) {
                const Security& s = secs[k];
                if (s.gateway_pos >= counts.size() || s.pos >= counts[s.gateway_pos]) {
                    complete = false;
                    break;
                }
                row[k] = flat[offsets[s.gateway_pos] + s.pos];
            }
            if (complete) continue;
        }
        if (c.is_text && tree.parse(c.text)) {
            const Node& root = tree.root();
            bool native = root.kind == Kind::List;
            for (std::size_t k = 0; native && k < s_count; ++k) {
                const Security& s = secs[k];
                if (s.gateway_pos >= root.count) {
                    native = false;
                    break;
                }
                const Node& g = tree.entry(root, static_cast<std::uint32_t>(s.gateway_pos));
                if (g.kind != Kind::List || s.pos >= g.count) {
                    native = false;
                    break;
                }
                const Node& v = tree.entry(g, static_cast<std::uint32_t>(s.pos));
                if (v.kind == Kind::Float)
                    row[k] = v.d;
                else if (v.kind == Kind::Int || v.kind == Kind::Bool)
                    row[k] = static_cast<double>(v.i);
                else if (v.kind == Kind::None)
                    row[k] = kNaN;
                else
                    native = false;
            }
            if (native) continue;
        }
        // Something unusual in this cell: read it as the host would, security by security.
        py::object decoded;
        try {
            decoded = decode_with_host(tree, c);
        } catch (py::error_already_set& e) {
            if (passes_through(e)) throw;
            // The cell fails for every security alike.
            for (auto& err : first_error)
                if (!err) err = e;
            break;
        }
        bool stop = false;
        for (std::size_t k = 0; k < s_count; ++k) {
            try {
                row[k] = close_entry_of_host(decoded, secs[k]);
            } catch (py::error_already_set& e) {
                if (passes_through(e)) throw;
                if (!first_error[k]) first_error[k] = e;
                if (k == 0) stop = true;
            }
        }
        if (stop) break;
    }
    for (auto& err : first_error)
        if (err) throw *err;
}

double number_of_lot(py::handle lot) {
    if (PyFloat_Check(lot.ptr()) || PyLong_Check(lot.ptr())) return number_of_host(lot);
    // Let the host say what it thinks of multiplying a price by this.
    py::object product = py::float_(1.0) * py::reinterpret_borrow<py::object>(lot);
    return number_of_host(product);
}

struct StageOne {
    py::object result;  // path object
    std::vector<std::int64_t> times;
    std::size_t n_days = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// The series the ratios are computed from.
struct DailySeries {
    py::object returns, benchmark_returns, portfolio;
};

py::str close_column_name(const Security& s) {
    return py::str(py::str(s.gateway) + py::str("_") + py::str(s.code) + py::str("_close"));
}

// The daily table computed by pandas itself, from the row times, the row values as the host sums
// them and the close table: for runs the native resampling does not copy exactly (whole numbers
// beyond a float's precision, days pandas cannot label, no rows at all). Its results and errors
// are pandas' own.
DailySeries daily_by_pandas(py::handle instruments, ResultColumns& cols,
                            const std::vector<std::int64_t>& times,
                            const std::vector<Security>& secs, const std::vector<double>& close) {
    const std::size_t n = cols.rows();
    py::object pd = py::module_::import("pandas");
    py::object host_sum = py::module_::import("builtins").attr("sum");
    py::list row_times, row_values;
    Tree tree;
    for (std::size_t r = 0; r < n; ++r) row_times.append(host_datetime_of(times[r]));
    for (std::size_t r = 0; r < n; ++r)
        row_values.append(host_sum(decode_with_host(tree, cols.cell(kPortfolio, r))));
    py::dict data;
    data["datetime"] = row_times;
    data["strategy_portfolio_value"] = row_values;
    py::dict agg;
    agg["strategy_portfolio_value"] = "last";
    for (std::size_t k = 0; k < secs.size(); ++k) {
        py::list column;
        for (std::size_t r = 0; r < n; ++r) {
            double v = close[r * secs.size() + k];
            column.append(std::isnan(v) ? py::object(py::none()) : py::object(py::float_(v)));
        }
        py::str name = close_column_name(secs[k]);
        data[name] = column;
        agg[name] = "last";
    }
    py::object daily = pd.attr("DataFrame")(data)
                           .attr("set_index")("datetime")
                           .attr("resample")("D")
                           .attr("agg")(agg)
                           .attr("dropna")();
    auto returns_of = [](py::object x) {
        return (x.attr("diff")() / x.attr("iloc")[py::int_(0)]).attr("dropna")();
    };
    DailySeries out;
    out.portfolio = daily[py::str("strategy_portfolio_value")];
    out.returns = returns_of(out.portfolio);
    py::object benchmark = pd.attr("Series")(0.0, py::arg("index") = daily.attr("index"));
    for (const Security& s : secs) {
        py::object lot = instruments[py::str("lot")][s.gateway][py::int_(s.pos)];
        benchmark = benchmark + py::object(daily[close_column_name(s)]) * lot;
    }
    out.benchmark_returns = returns_of(benchmark);
    return out;
}

DailySeries daily_natively(py::handle instruments, const std::vector<std::int64_t>& times,
                           std::vector<double>& values, const std::vector<Security>& secs,
                           std::vector<double>& close) {
    DailyTable daily = resample_daily(times, values, close, secs.size());
    values.clear();
    values.shrink_to_fit();
    close.clear();
    close.shrink_to_fit();

    py::object pd = py::module_::import("pandas");
    py::object index = day_index(daily.days);
    DailySeries out;
    out.returns = returns_series(daily.value, daily.days, "strategy_portfolio_value");

    const std::size_t n_days = daily.days.size();
    std::vector<double> benchmark(n_days, 0.0);
    for (std::size_t k = 0; k < secs.size(); ++k) {
        const Security& s = secs[k];
        py::object lot_obj = instruments[py::str("lot")][s.gateway][py::int_(s.pos)];
        double lot = number_of_lot(lot_obj);
        for (std::size_t d = 0; d < n_days; ++d) benchmark[d] = benchmark[d] + daily.close[d * secs.size() + k] * lot;
    }
    out.benchmark_returns = returns_series(benchmark, daily.days, "benchmark");

    py::list pv;
    for (double v : daily.value) pv.append(py::float_(v));
    out.portfolio = pd.attr("Series")(pv, py::arg("index") = index,
                                      py::arg("name") = "strategy_portfolio_value",
                                      py::arg("dtype") = "float64");
    return out;
}

void stage_one(py::object self, ResultColumns& cols, StageOne& st) {
    py::handle instruments = self.attr("instruments");
    read_row_times(cols, st.times);
    std::vector<double> values;
    const bool inexact_values = read_row_values(cols, values);
    std::vector<Security> secs = list_securities(instruments);
    std::vector<double> close;
    read_close_table(cols, secs, close);

    const bool native = cols.rows() > 0 && !inexact_values && days_in_native_range(st.times);
    DailySeries series = native ? daily_natively(instruments, st.times, values, secs, close)
                                : daily_by_pandas(instruments, cols, st.times, secs, close);
    {
        std::vector<std::int64_t> days(st.times.size());
        for (std::size_t r = 0; r < days.size(); ++r) days[r] = floor_div(st.times[r], kMicrosPerDay);
        std::sort(days.begin(), days.end());
        st.n_days = static_cast<std::size_t>(std::unique(days.begin(), days.end()) - days.begin());
    }

    py::object pd = py::module_::import("pandas");
    // The metrics functions as this module bound them at load.
    auto metric = [](const char* name) { return lt::module_attr(kPerformanceModule, name); };
    py::object sr = metric("sharpe_ratio")(series.returns, 252);
    py::object ir = metric("information_ratio")(series.returns, series.benchmark_returns, 252);
    py::object m2 = metric("modigliani_ratio")(series.returns, series.benchmark_returns, 252);
    py::object mdd_series = metric("rolling_maximum_drawdown")(series.portfolio);
    py::object mdd = mdd_series.attr("iloc")[py::int_(-1)];

    py::dict table;
    auto one = [](py::object v) {
        py::list l;
        l.append(v);
        return l;
    };
    table["Sharpe Ratio"] = one(sr);
    table["Information Ratio"] = one(ir);
    table["M2 Ratio"] = one(m2);
    table["Rolling MDD"] = one(mdd);
    self.attr("strategy_metrics") = pd.attr("DataFrame")(table).attr("T");
}


// ---------------------------------------------------------------------------------------------
// Stage 2: trade pairing.

struct Trades {
    py::list win, loss, flat;
};

const char* const kTradeColumns[] = {"security",  "open_datetime",  "close_datetime", "open_time",
                                     "close_time", "close_at_open", "close_at_close", "side",
                                     "qty",       "pnl"};

class Pairing {
public:
    Pairing(py::handle instruments, Trades& out)
        : instruments_(py::reinterpret_borrow<py::object>(instruments)), out_(out) {
        security_ = instruments_[py::str("security")];
        gateways_ = py::list(security_);
        for (py::handle gw : security_) {
            py::dict per_security;
            for (py::handle code : security_[gw]) per_security[code] = py::dict();
            book_[gw] = per_security;
        }
    }

    py::object gateway(std::size_t position) const { return gateways_[py::int_(position)]; }

    void replay(py::handle gw, py::handle rec_handle, const py::str& stamp) {
        py::object rec = py::reinterpret_borrow<py::object>(rec_handle);
        py::object sec = rec[py::str("sec")];
        py::object index = security_[gw].attr("index")(sec);
        py::object lot = instruments_[py::str("lot")][gw][index];
        py::object commission = instruments_[py::str("commission")][gw][index];
        py::object slippage = instruments_[py::str("slippage")][gw][index];
        rec[py::str("datetime")] = stamp;
        py::object offset = rec[py::str("offset")];
        if (offset.equal(py::str("OPEN"))) {
            book_[gw][sec][rec[py::str("no")]] = rec;
            return;
        }
        if (!offset.equal(py::str("CLOSE"))) return;
        py::object open_trades = book_[gw][sec];
        py::object no = rec[py::str("no")];
        py::object opening = open_trades[no];
        // Checked whatever the host's assertion setting: a mismatched close would otherwise give
        // a wrong P&L without a word.
        if (!opening[py::str("qty")].equal(rec[py::str("qty")]))
            lt::raise_assertion("Qty doesn't match in open and close trade!");
        py::object qty = opening[py::str("qty")];
        py::object close_price = rec[py::str("close")];
        py::object open_price = opening[py::str("close")];
        py::object side = opening[py::str("side")];
        py::int_ two(2);
        py::object pnl;
        if (side.equal(py::str("LONG"))) {
            pnl = (close_price - open_price) * qty * lot - commission * qty * two - slippage * qty * two;
        } else if (side.equal(py::str("SHORT"))) {
            pnl = (open_price - close_price) * qty * lot - commission * qty * two - slippage * qty * two;
        } else {
            // No P&L rule exists for any other side; a guessed one would misreport the run.
            throw py::value_error("Unsupported position side " + py::repr(side).cast<std::string>() +
                                  " of trade " + py::repr(no).cast<std::string>());
        }
        if (PyObject_DelItem(open_trades.ptr(), no.ptr()) != 0) throw py::error_already_set();
        py::object open_stamp = opening[py::str("datetime")];
        py::object close_stamp = rec[py::str("datetime")];
        py::str blank(" ");
        py::list trade;
        trade.append(rec[py::str("sec")]);
        trade.append(open_stamp);
        trade.append(close_stamp);
        trade.append(open_stamp.attr("split")(blank)[py::int_(1)]);
        trade.append(close_stamp.attr("split")(blank)[py::int_(1)]);
        trade.append(open_price);
        trade.append(close_price);
        trade.append(side);
        trade.append(qty);
        trade.append(pnl);
        if (pnl > py::float_(1e-8))
            out_.win.append(trade);
        else if (pnl < py::float_(-1e-8))
            out_.loss.append(trade);
        else
            out_.flat.append(trade);
    }

private:
    py::object instruments_;
    py::object security_;
    py::list gateways_;
    py::dict book_;
    Trades& out_;
};

void stage_two(py::handle instruments, ResultColumns& cols, const std::vector<std::int64_t>& times,
               Trades& trades) {
    cols.require(kAction);
    const std::size_t n = cols.rows();
    std::vector<std::size_t> selected;
    py::str bar("|");
    py::int_ zero(0);
    for (std::size_t r = 0; r < n; ++r) {
        ResultColumns::Cell c = cols.cell(kAction, r);
        if (c.is_text) {
            if (c.text.find('|') != std::string_view::npos) selected.push_back(r);
        } else if (c.object.attr("count")(bar) > zero) {
            selected.push_back(r);
        }
    }
    Pairing pairing(instruments, trades);
    Tree tree, piece_tree;
    std::vector<std::string_view> texts;
    std::vector<std::string_view> pieces;
    py::list records;
    for (std::size_t r : selected) {
        ResultColumns::Cell c = cols.cell(kAction, r);
        py::str stamp(format_stamp(times[r]));
        bool native = false;
        texts.clear();
        if (c.is_text && tree.parse(c.text)) {
            const Node& root = tree.root();
            native = root.kind == Kind::List;
            for (std::uint32_t k = 0; native && k < root.count; ++k) {
                const Node& e = tree.entry(root, k);
                if (e.kind != Kind::Str) native = false;
                else texts.push_back(e.s);
            }
        }
        if (native) {
            for (std::size_t g = 0; g < texts.size(); ++g) {
                py::object gw = pairing.gateway(g);
                pieces.clear();
                std::string_view t = texts[g];
                std::size_t start = 0;
                while (true) {
                    std::size_t bar_at = t.find('|', start);
                    std::string_view piece = t.substr(start, bar_at == std::string_view::npos
                                                                 ? std::string_view::npos
                                                                 : bar_at - start);
                    if (piece.find('{') != std::string_view::npos) pieces.push_back(piece);
                    if (bar_at == std::string_view::npos) break;
                    start = bar_at + 1;
                }
                records = py::list();
                for (std::string_view piece : pieces) {
                    if (piece_tree.parse(piece))
                        records.append(piece_tree.to_host(piece_tree.root()));
                    else
                        records.append(literal::host_literal_eval(py::str(piece.data(), piece.size())));
                }
                for (py::handle rec : records) pairing.replay(gw, rec, stamp);
            }
            continue;
        }
        py::object decoded = decode_with_host(tree, c);
        std::size_t g = 0;
        for (py::handle text : decoded) {
            py::object gw = pairing.gateway(g++);
            records = py::list();
            py::str brace("{");
            for (py::handle piece : text.attr("split")(bar)) {
                if (PySequence_Contains(piece.ptr(), brace.ptr()) == 1)
                    records.append(literal::host_literal_eval(piece));
                else if (PyErr_Occurred())
                    throw py::error_already_set();
            }
            for (py::handle rec : records) pairing.replay(gw, rec, stamp);
        }
    }
}

py::object trade_table(const py::list& trades) {
    py::object pd = py::module_::import("pandas");
    py::list columns;
    for (const char* name : kTradeColumns) columns.append(py::str(name));
    py::object table = pd.attr("DataFrame")(trades, py::arg("columns") = columns);
    py::object convert_time = lt::module_attr(kPerformanceModule, "convert_time");
    py::object holding_period = lt::module_attr(kPerformanceModule, "holding_period");
    py::list open_sessions, close_sessions, holding;
    for (py::handle t : trades) open_sessions.append(convert_time(t[py::int_(3)]));
    for (py::handle t : trades) close_sessions.append(convert_time(t[py::int_(4)]));
    for (py::handle t : trades) {
        py::dict row;
        row["open_datetime"] = t[py::int_(1)];
        row["close_datetime"] = t[py::int_(2)];
        holding.append(holding_period(row));
    }
    return table.attr("assign")(py::arg("open_session") = open_sessions,
                                py::arg("close_session") = close_sessions,
                                py::arg("holding_period") = holding);
}

// ---------------------------------------------------------------------------------------------
// Stage 3: trade and day statistics, the metrics table.

py::list close_dates(py::handle table) {
    ensure_datetime_api();
    py::object strptime = py::module_::import("datetime").attr("datetime").attr("strptime");
    py::str format("%Y-%m-%d %H:%M:%S");
    py::list dates;
    for (py::handle text : table[py::str("close_datetime")]) {
        dates.append(strptime(text, format).attr("date")());
    }
    return dates;
}

std::string format_value(py::handle value, const char* spec) {
    return py::str(spec).attr("format")(value).cast<std::string>();
}

void stage_three(py::object self, const StageOne& st, Trades& trades, const py::dict& tables) {
    py::object pd = py::module_::import("pandas");
    self.attr("result") = st.result;
    self.attr("win_trades") = trades.win;
    self.attr("loss_trades") = trades.loss;
    self.attr("flat_trades") = trades.flat;
    for (const char* name : {"win_trades_df", "loss_trades_df", "flat_trades_df"})
        if (tables.contains(name)) self.attr(name) = tables[name];

    const double nan = kNaN;
    py::object win = tables.contains("win_trades_df") ? py::object(tables["win_trades_df"]) : py::object();
    py::object loss = tables.contains("loss_trades_df") ? py::object(tables["loss_trades_df"]) : py::object();
    // A run without winning (or losing) trades counts that kind as empty: zero trades, zero P&L,
    // and no extreme or average of nothing.
    py::int_ num_win(win ? py::len(win) : 0);
    py::int_ num_loss(loss ? py::len(loss) : 0);
    py::object num_trades = num_win + num_loss;
    py::object win_sum = win ? win[py::str("pnl")].attr("sum")() : py::object(py::float_(0.0));
    py::object loss_sum = loss ? loss[py::str("pnl")].attr("sum")() : py::object(py::float_(0.0));
    py::object total_pnl = win_sum + loss_sum;
    auto ratio = [&](py::object a, py::object b) -> py::object {
        if (py::cast<double>(py::float_(b)) == 0.0) return py::float_(nan);
        return a / b;
    };
    py::object win_ratio = ratio(num_win, num_trades);
    py::object max_trade = win ? win[py::str("pnl")].attr("max")() : py::object(py::float_(nan));
    py::object min_trade = loss ? loss[py::str("pnl")].attr("min")() : py::object(py::float_(nan));
    py::object avg_win = ratio(win_sum, num_win);
    py::object avg_loss = ratio(loss_sum, num_loss);
    py::object avg_trade = ratio(total_pnl, num_trades);

    if (win) {
        win = win.attr("assign")(py::arg("date") = close_dates(win));
        self.attr("win_trades_df") = win;
    }
    if (loss) {
        loss = loss.attr("assign")(py::arg("date") = close_dates(loss));
        self.attr("loss_trades_df") = loss;
    }
    py::int_ num_days(st.n_days);
    py::int_ num_active(0), num_win_days(0), num_loss_days(0);
    py::object max_daily = py::float_(nan), min_daily = py::float_(nan);
    if (win || loss) {
        py::list parts;
        if (win) parts.append(win);
        if (loss) parts.append(loss);
        py::list sum_only;
        sum_only.append(py::str("sum"));
        py::object daily = pd.attr("concat")(parts).attr("groupby")("date")[py::str("pnl")].attr("agg")(sum_only);
        py::object sums = daily[py::str("sum")];
        num_active = py::int_(py::len(daily));
        num_win_days = py::int_(sums.attr("__gt__")(0).attr("sum")());
        num_loss_days = py::int_(sums.attr("__lt__")(0).attr("sum")());
        max_daily = sums.attr("max")();
        min_daily = sums.attr("min")();
    }
    py::object active_ratio = ratio(num_active, num_days);
    py::object win_days_ratio = ratio(num_win_days, num_active);
    py::object avg_daily = ratio(total_pnl, num_active);

    py::dict extra;
    auto put = [&](const char* label, py::object v) {
        py::list l;
        l.append(v);
        extra[label] = l;
    };
    put("total_pnl", total_pnl);
    put("num_trades", num_trades);
    put("num_win_trades", num_win);
    put("num_loss_trades", num_loss);
    put("win_trades_ratio", win_ratio);
    put("max_trade_pnl", max_trade);
    put("min_trade_pnl", min_trade);
    put("avg_win_trade_pnl", avg_win);
    put("avg_loss_trade_pnl", avg_loss);
    put("avg_trade_pnl", avg_trade);
    put("num_days", num_days);
    put("num_active_days", num_active);
    put("active_days_ratio", active_ratio);
    put("num_win_days", num_win_days);
    put("num_loss_days", num_loss_days);
    put("win_days_ratio", win_days_ratio);
    put("max_daily_pnl", max_daily);
    put("min_daily_pnl", min_daily);
    put("avg_daily_pnl", avg_daily);
    py::list zero_label;
    zero_label.append(py::int_(0));
    py::object extra_df = pd.attr("DataFrame").attr("from_dict")(extra, py::arg("orient") = "index",
                                                                 py::arg("columns") = zero_label);
    py::list both;
    both.append(self.attr("strategy_metrics"));
    both.append(extra_df);
    py::object numeric = pd.attr("concat")(both);
    self.attr("strategy_metrics") = numeric;

    static const char* const kPct[] = {"Rolling MDD", "win_trades_ratio", "active_days_ratio",
                                       "win_days_ratio"};
    static const char* const kInt[] = {"num_trades",      "num_win_trades", "num_loss_trades",
                                       "num_days",        "num_active_days", "num_win_days",
                                       "num_loss_days"};
    py::list labels = py::list(numeric.attr("index"));
    py::list values = numeric[py::int_(0)].attr("tolist")();
    py::list texts;
    for (std::size_t k = 0; k < py::len(labels); ++k) {
        std::string label = py::str(labels[k]).cast<std::string>();
        const char* spec = "{:,.2f}";
        for (const char* p : kPct)
            if (label == p) spec = "{:,.2%}";
        for (const char* p : kInt)
            if (label == p) spec = "{:,.0f}";
        texts.append(py::str(format_value(values[k], spec)));
    }
    py::dict columns;
    columns["Metrics"] = texts;
    py::object formatted = pd.attr("DataFrame")(columns, py::arg("index") = numeric.attr("index"));
    self.attr("strategy_metrics") = formatted;
    lt::print_objects(formatted);
}

}  // namespace

void calc_statistics(py::object self) {
    // Per-kind tables of an earlier call must not outlive it: save() would write stale trades.
    for (const char* name : {"win_trades_df", "loss_trades_df", "flat_trades_df"}) {
        if (py::hasattr(self, name)) {
            if (PyObject_DelAttrString(self.ptr(), name) != 0) PyErr_Clear();
        }
    }
    StageOne st;
    {
        py::object os = py::module_::import("os");
        py::object path_cls = py::module_::import("pathlib").attr("Path");
        py::object base = path_cls(os.attr("getcwd")()).attr("parent").attr("parent").attr("parent");
        py::object joined = base.attr("joinpath")(self.attr("result_path"));
        // The file is read and the workbook written at one and the same place: the path with
        // every "%20" read as a blank.
        py::object text = py::str(joined).attr("replace")("%20", " ");
        st.result = path_cls(text);
    }
    std::string fs_path = py::module_::import("os").attr("fsencode")(st.result).cast<std::string>();
    ResultColumns cols(py::str(st.result), fs_path);
    stage_one(self, cols, st);
    Trades trades;
    stage_two(self.attr("instruments"), cols, st.times, trades);
    py::dict tables;
    if (py::len(trades.win)) tables["win_trades_df"] = trade_table(trades.win);
    if (py::len(trades.loss)) tables["loss_trades_df"] = trade_table(trades.loss);
    if (py::len(trades.flat)) tables["flat_trades_df"] = trade_table(trades.flat);
    stage_three(self, st, trades, tables);
}

void register_statistics(lt::ClassBuilder& cls) {
    // The instance alone; a wrong count is reported with the module's "takes exactly" texts.
    constexpr auto kBounds = lt::Signature::CountStyle::Bounds;
    static const lt::Signature calc_sig("calc_statistics", {"self"}, kBounds);
    static const lt::Signature save_sig("save", {"self"}, kBounds);
    cls.def("calc_statistics", [](py::args args, py::kwargs kwargs) {
        calc_statistics(calc_sig.bind(args, kwargs)[0]);
    });
    cls.def("save", [](py::args args, py::kwargs kwargs) { save(save_sig.bind(args, kwargs)[0]); });
}

}  // namespace lt_performance
