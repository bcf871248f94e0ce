// The first stage of calc_statistics: row times, row values, the close table, the daily table and
// the four ratios. The cells are decoded natively into plain buffers; the rows the native decoders
// leave to the host are then read by the host column by column in row order, so every error and
// notice is the host's and comes in the order the host's own reading would give it.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lt/datetime.hpp"
#include "lt/errors.hpp"
#include "lt/host.hpp"
#include "statistics_calendar.hpp"
#include "statistics_columns.hpp"
#include "statistics_daily.hpp"
#include "statistics_decode.hpp"
#include "statistics_host.hpp"
#include "performance_setup.hpp"
#include "statistics_internal.hpp"

namespace lt_performance {

namespace {

using literal::Tree;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Security {
    py::object gateway;
    py::object code;
    SecurityPosition at;
};

std::vector<Security> list_securities(py::handle instruments) {
    std::vector<Security> out;
    py::object by_gateway = instruments[py::str("security")];
    std::size_t g = 0;
    for (py::handle gw : by_gateway) {
        std::size_t j = 0;
        for (py::handle code : by_gateway[gw]) {
            out.push_back(Security{py::reinterpret_borrow<py::object>(gw),
                                   py::reinterpret_borrow<py::object>(code), {g, j}});
            ++j;
        }
        ++g;
    }
    return out;
}

bool read_date_natively(std::string_view text, std::int64_t& micros) {
    auto f = lt::parse_datetime_fast(text);
    if (!f) return false;
    micros = micros_of(CivilTime{f->year, f->month, f->day, f->hour, f->minute, f->second,
                                 f->microsecond});
    return true;
}

// Whether the host's sum() counts floats with compensation (3.12 on).
bool host_sum_compensates() {
    py::object version = py::module_::import("sys").attr("version_info");
    const int major = py::cast<int>(version[py::int_(0)]);
    const int minor = py::cast<int>(version[py::int_(1)]);
    return major > 3 || (major == 3 && minor >= 12);
}

// A whole-number row value that no float holds exactly: pandas keeps it exact, so the daily series
// is then left to pandas.
bool inexact_whole_number(py::handle v) {
    if (!PyLong_Check(v.ptr())) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow != 0 || x > kExactIntLimit || x < -kExactIntLimit;
}

// A host number as a float. False for anything else (a text, a container, a complex number) and
// for a whole number beyond every float: such a value is the host's to deal with.
bool float_of(py::handle v, double& out) {
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) return false;
    out = PyFloat_AsDouble(v.ptr());
    if (out == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return true;
}

// The row values as the host sums them, every row.
py::list host_row_values(ResultColumns& cols) {
    py::object host_sum = py::module_::import("builtins").attr("sum");
    py::list out;
    Tree tree;
    HostTurns turns;
    for (std::size_t r = 0; r < cols.rows(); ++r) {
        turns.step();
        out.append(host_sum(decode_with_host(tree, cols.cell(kPortfolio, r))));
    }
    return out;
}

// What reading the row values left to the host found.
struct HostValues {
    bool inexact = false;  // a whole number that no float holds exactly
    bool no_float = false; // a value that no float stands for at all
};

// The rows the native decoding left to the host, column by column.
class HostRows {
public:
    explicit HostRows(ResultColumns& cols) : cols_(cols) {}

    void times(const std::vector<RowState>& state, std::vector<std::int64_t>& micros) {
        py::object host_max = py::module_::import("builtins").attr("max");
        py::object try_parse;  // the module's own, fetched at first need
        auto read_host = [&](py::handle text) {
            if (!try_parse) try_parse = lt::module_attr(kModule, "try_parsing_datetime");
            return micros_of_host(try_parse(text));
        };
        for (std::size_t r = 0; r < state.size(); ++r) {
            if (state[r] == RowState::Native) continue;
            turns_.step();
            const ResultColumns::Cell c = cols_.cell(kDatetime, r);
            if (state[r] == RowState::HostText) {
                std::string_view best;
                greatest_text(tree_, c.text, best);
                micros[r] = read_host(py::str(best.data(), best.size()));
                continue;
            }
            py::object greatest = host_max(decode_with_host(tree_, c));
            if (PyUnicode_CheckExact(greatest.ptr())) {
                Py_ssize_t len = 0;
                const char* s = PyUnicode_AsUTF8AndSize(greatest.ptr(), &len);
                if (s) {
                    if (!read_date_natively(std::string_view(s, static_cast<std::size_t>(len)), micros[r]))
                        micros[r] = read_host(greatest);
                    continue;
                }
                PyErr_Clear();
            }
            micros[r] = read_host(greatest);
        }
    }

    HostValues values(const std::vector<RowState>& state, std::vector<double>& values) {
        py::object host_sum = py::module_::import("builtins").attr("sum");
        HostValues found;
        for (std::size_t r = 0; r < state.size(); ++r) {
            if (state[r] == RowState::Native) continue;
            turns_.step();
            py::object total = host_sum(decode_with_host(tree_, cols_.cell(kPortfolio, r)));
            if (inexact_whole_number(total)) found.inexact = true;
            if (!float_of(total, values[r])) found.no_float = true;
        }
        return found;
    }

    // The errors come out as reading each security's column in turn would give them: the first
    // security with a failing row, at its first failing row. The first error met for a security
    // is kept and raised as it was. Returns true when some entry is no number a float holds (a
    // text, a container, a whole number beyond every float): what the host makes of it, a result
    // or an error, is then its own, so the host reads the close columns again (see
    // host_close_columns), which also gives any error here in its place.
    bool closes(const std::vector<RowState>& state, const std::vector<Security>& secs,
                std::vector<double>& close) {
        const std::size_t s_count = secs.size();
        std::vector<std::optional<py::error_already_set>> first_error(s_count);
        std::vector<bool> left_to_host(s_count, false);
        for (std::size_t r = 0; r < state.size(); ++r) {
            if (state[r] == RowState::Native) continue;
            turns_.step();
            double* row = close.data() + r * s_count;
            py::object decoded;
            try {
                decoded = decode_with_host(tree_, cols_.cell(kClose, r));
            } catch (py::error_already_set& e) {
                if (passes_through(e)) throw;
                // The cell fails for every security alike.
                for (auto& err : first_error)
                    if (!err) err = e;
                break;
            }
            bool first_failed = false;
            for (std::size_t k = 0; k < s_count; ++k) {
                try {
                    if (!close_entry(decoded, secs[k], row[k])) left_to_host[k] = true;
                } catch (py::error_already_set& e) {
                    if (passes_through(e)) throw;
                    if (!first_error[k]) first_error[k] = e;
                    if (k == 0) first_failed = true;
                }
            }
            if (first_failed) break;  // nothing later can come before this error
        }
        for (std::size_t k = 0; k < s_count; ++k) {
            if (first_error[k]) throw *first_error[k];
            // This column may still fail as a whole (pandas settling its type) before the next
            // one is read.
            if (left_to_host[k]) return true;
        }
        return false;
    }

private:
    // Entry [i][j] of a decoded close cell as a number (NaN for None). False for an entry that no
    // float stands for; reading it is no error, only its later use may be one.
    static bool close_entry(py::handle cell_value, const Security& s, double& out) {
        py::object gw_entry = cell_value[py::int_(s.at.gateway)];
        py::object v = gw_entry[py::int_(s.at.pos)];
        if (v.is_none()) {
            out = kNaN;
            return true;
        }
        return float_of(v, out);
    }

    ResultColumns& cols_;
    Tree tree_;
    HostTurns turns_;
};

double number_of_lot(py::handle lot) {
    if (PyFloat_Check(lot.ptr()) || PyLong_Check(lot.ptr())) return number_of_host(lot);
    // Let the host say what it thinks of multiplying a price by this.
    py::object product = py::float_(1.0) * py::reinterpret_borrow<py::object>(lot);
    return number_of_host(product);
}

py::object day_index(const std::vector<std::int64_t>& days) {
    py::list ns;
    for (auto d : days) ns.append(py::int_(day_nanos(d)));
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    py::object arr = np.attr("array")(ns, py::arg("dtype") = "int64").attr("astype")("datetime64[ns]");
    return pd.attr("DatetimeIndex")(arr, py::arg("name") = "datetime");
}

py::object float_series(const std::vector<double>& values, const std::vector<std::int64_t>& days,
                        const char* name) {
    py::list items;
    for (double v : values) items.append(py::float_(v));
    return py::module_::import("pandas").attr("Series")(items, py::arg("index") = day_index(days),
                                                        py::arg("name") = name,
                                                        py::arg("dtype") = "float64");
}

// The series the ratios are computed from.
struct DailySeries {
    py::object returns, benchmark_returns, portfolio;
};

py::str close_column_name(const Security& s) {
    return py::str(py::str(s.gateway) + py::str("_") + py::str(s.code) + py::str("_close"));
}

py::object lot_of(py::handle instruments, const Security& s) {
    return instruments[py::str("lot")][s.gateway][py::int_(s.at.pos)];
}

DailySeries daily_natively(py::handle instruments, const std::vector<std::int64_t>& times,
                           std::vector<double>& values, const std::vector<Security>& secs,
                           std::vector<double>& close) {
    std::vector<double> lots;
    for (const Security& s : secs) lots.push_back(number_of_lot(lot_of(instruments, s)));
    DailyTable daily;
    DailyReturns returns, bench;
    {
        py::gil_scoped_release unlocked;
        daily = resample_daily(times, values, close, secs.size());
        values = {};
        close = {};
        returns = daily_returns(daily.value, daily.days);
        bench = daily_returns(benchmark_values(daily, lots), daily.days);
    }
    DailySeries out;
    out.returns = float_series(returns.values, returns.days, "strategy_portfolio_value");
    out.benchmark_returns = float_series(bench.values, bench.days, "benchmark");
    out.portfolio = float_series(daily.value, daily.days, "strategy_portfolio_value");
    return out;
}

// Every security's close column as the host reads it, one column after the other: each row's entry
// as decoded, whatever it is, made a series by pandas (which settles its type, and may fail doing
// so) before the next column is read. The errors are thus those of that reading, in its order.
std::vector<py::object> host_close_columns(ResultColumns& cols, const std::vector<Security>& secs) {
    py::object series = py::module_::import("pandas").attr("Series");
    const std::size_t n = cols.rows();
    std::vector<py::object> cells(n);  // each decoded once, as the first column reaches it
    Tree tree;
    HostTurns turns;
    std::vector<py::object> columns;
    for (const Security& s : secs) {
        py::list column;
        const py::int_ gateway(s.at.gateway), pos(s.at.pos);
        for (std::size_t r = 0; r < n; ++r) {
            turns.step();
            if (!cells[r]) cells[r] = decode_with_host(tree, cols.cell(kClose, r));
            column.append(cells[r][gateway][pos]);
        }
        columns.push_back(series(column));
    }
    return columns;
}

// The daily table computed by pandas itself, from the row times, the row values as the host sums
// them and the close table: for runs the native resampling does not copy exactly (whole numbers
// beyond a float's precision, days pandas cannot label, no rows at all, close entries that are no
// float). Its results and errors are pandas' own. `row_values`, when given, is the row-value
// column already made; with `closes_by_host` the close columns hold the host's readings of the
// cells rather than the native table.
DailySeries daily_by_pandas(py::handle instruments, ResultColumns& cols,
                            const std::vector<std::int64_t>& times, py::object row_values,
                            const std::vector<Security>& secs, const std::vector<double>& close,
                            bool closes_by_host) {
    const std::size_t n = cols.rows();
    py::object pd = py::module_::import("pandas");
    py::list row_times;
    HostTurns turns;
    for (std::size_t r = 0; r < n; ++r) {
        turns.step();
        row_times.append(host_datetime_of(times[r]));
    }
    if (!row_values) row_values = host_row_values(cols);
    py::dict data;
    data["datetime"] = row_times;
    data["strategy_portfolio_value"] = row_values;
    py::dict agg;
    agg["strategy_portfolio_value"] = "last";
    std::vector<py::object> by_host;
    if (closes_by_host) by_host = host_close_columns(cols, secs);
    for (std::size_t k = 0; k < secs.size(); ++k) {
        py::object column;
        if (closes_by_host) {
            column = by_host[k];
        } else {
            py::list values;
            for (std::size_t r = 0; r < n; ++r) {
                const double v = close[r * secs.size() + k];
                values.append(std::isnan(v) ? py::object(py::none()) : py::object(py::float_(v)));
            }
            column = values;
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
    for (const Security& s : secs)
        benchmark = benchmark + py::object(daily[close_column_name(s)]) * lot_of(instruments, s);
    out.benchmark_returns = returns_of(benchmark);
    return out;
}

}  // namespace

void daily_series_stage(py::handle self, ResultColumns& cols, RowTimes& rows) {
    py::object instruments = self.attr("instruments");
    const std::size_t n = cols.rows();
    HostRows host(cols);

    cols.require(kDatetime);
    std::vector<RowState> state;
    std::vector<double> values;
    {
        py::gil_scoped_release unlocked;
        state.resize(n);
        rows.times.assign(n, 0);
        values.assign(n, 0.0);
    }
    {
        const CellColumn column = cols.texts(kDatetime);
        std::int64_t* micros = rows.times.data();
        decode_rows_unlocked(n, [&](std::size_t b, std::size_t e) {
            decode_row_times(column, b, e, read_date_natively, micros, state.data());
        });
    }
    host.times(state, rows.times);

    cols.require(kPortfolio);
    {
        const CellColumn column = cols.texts(kPortfolio);
        const BuiltinSum sum{host_sum_compensates()};
        decode_rows_unlocked(n, [&](std::size_t b, std::size_t e) {
            decode_row_values(column, b, e, sum, values.data(), state.data());
        });
    }
    const HostValues found = host.values(state, values);
    py::object value_column;
    // The host makes its row values a column before it reads any close; with a value that is no
    // float, that may fail (pandas settling the column's type), and does so here.
    if (found.no_float)
        value_column = py::module_::import("pandas").attr("Series")(host_row_values(cols));

    std::vector<Security> secs = list_securities(instruments);
    std::vector<double> close;
    bool closes_by_host = false;
    {
        py::gil_scoped_release unlocked;  // touching a large new table takes a while
        close.assign(n * secs.size(), kNaN);
    }
    if (!secs.empty()) {
        cols.require(kClose);
        std::vector<SecurityPosition> positions;
        for (const Security& s : secs) positions.push_back(s.at);
        const CellColumn column = cols.texts(kClose);
        decode_rows_unlocked(n, [&](std::size_t b, std::size_t e) {
            decode_close_rows(column, b, e, positions, close.data(), state.data());
        });
        closes_by_host = host.closes(state, secs, close);
    }

    bool native = false;
    {
        py::gil_scoped_release unlocked;
        native = n > 0 && !found.inexact && !found.no_float && !closes_by_host &&
                 days_in_nanosecond_range(rows.times);
        rows.n_days = count_days(rows.times);
    }
    DailySeries series =
        native ? daily_natively(instruments, rows.times, values, secs, close)
               : daily_by_pandas(instruments, cols, rows.times, value_column, secs, close,
                                 closes_by_host);

    // The metrics functions as this module bound them at load.
    auto metric = [](const char* name) { return lt::module_attr(kModule, name); };
    py::object sr = metric("sharpe_ratio")(series.returns, 252);
    py::object ir = metric("information_ratio")(series.returns, series.benchmark_returns, 252);
    py::object m2 = metric("modigliani_ratio")(series.returns, series.benchmark_returns, 252);
    py::object mdd = metric("rolling_maximum_drawdown")(series.portfolio).attr("iloc")[py::int_(-1)];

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
    self.attr("strategy_metrics") = py::module_::import("pandas").attr("DataFrame")(table).attr("T");
}

}  // namespace lt_performance
