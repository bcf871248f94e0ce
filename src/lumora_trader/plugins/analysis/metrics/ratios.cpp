// Annualised ratios of a periodic return series. A plain float64 series is reduced natively with
// pandas' own arithmetic; anything else (other dtypes, subclasses, objects that merely offer
// std() and mean()) goes through its own methods, so the host's semantics hold either way.
#include <cmath>
#include <vector>

#include "lt/bind.hpp"
#include "lt/host.hpp"
#include "metrics_internal.hpp"
#include "series.hpp"

namespace lt_metrics {

namespace {

py::object nan_result() { return py::float_(std::nan("")); }

py::object numpy_attr(const char* name) { return py::module_::import("numpy").attr(name); }

// np.sqrt(days): the periods-per-year factor, taken by NumPy as the host would.
py::object sqrt_of(py::handle days) { return numpy_attr("sqrt")(days); }

// `volatility == 0` with the host's comparison (and its error for values without one truth).
bool is_zero(py::handle volatility) { return lt::equals(volatility, py::int_(0)); }

// (sqrt(days) * mean) / volatility for a series whose volatility is not exactly zero.
py::object host_sharpe(py::handle returns, py::handle days) {
    py::object volatility = returns.attr("std")();
    if (is_zero(volatility)) return nan_result();
    return (sqrt_of(days) * returns.attr("mean")()) / volatility;
}

py::object native_sharpe(const Values& v, py::handle days) {
    const double volatility = pandas_std(v);
    if (volatility == 0.0) return nan_result();
    // days is a host integer here, so NumPy's root is always a float64 scalar.
    const double root = sqrt_of(days).cast<double>();
    return py::float_((root * pandas_mean(v)) / volatility);
}

py::object sharpe_of(py::handle returns, py::handle days) {
    if (auto s = float64_series(returns)) return native_sharpe(s->values, days);
    return host_sharpe(returns, days);
}

py::object sharpe_ratio(py::object returns, py::int_ days) { return sharpe_of(returns, days); }

py::object information_ratio(py::object returns, py::object benchmark, py::int_ days) {

    // Two float64 series on the same index subtract element by element without alignment, as
    // pandas does; otherwise pandas aligns them (and the result may hold NaN where one is absent).
    auto r = float64_series(returns);
    auto b = r ? float64_series(benchmark) : std::nullopt;
    if (r && b && r->values.size == b->values.size) {
        py::object ri = returns.attr("index"), bi = benchmark.attr("index");
        if (ri.is(bi) || py::bool_(ri.attr("equals")(bi))) {
            std::vector<double> diff(static_cast<size_t>(r->values.size));
            for (std::ptrdiff_t i = 0; i < r->values.size; ++i)
                diff[static_cast<size_t>(i)] = r->values[i] - b->values[i];
            Values v{reinterpret_cast<const char*>(diff.data()), r->values.size, sizeof(double)};
            return native_sharpe(v, days);
        }
    }
    return sharpe_of(lt::steal(PyNumber_Subtract(returns.ptr(), benchmark.ptr())), days);
}

// Sharpe ratio of `returns` times the benchmark's volatility, both annualised by sqrt(days).
// (Scaling only one of them would mix a yearly ratio with a per-period volatility.)
// `days` has no declared kind: it reaches np.sqrt as given.
py::object modigliani_ratio(py::object returns, py::object benchmark, py::object days) {

    auto r = float64_series(returns);
    if (r) {
        const double volatility = pandas_std(r->values);
        if (volatility == 0.0) return nan_result();  // the benchmark is not looked at
        const double mean = pandas_mean(r->values);
        py::object root = sqrt_of(days);
        auto b = float64_series(benchmark);
        if (b && PyFloat_Check(root.ptr())) {
            const double sq = root.cast<double>();
            const double m2 = (sq * mean) / volatility;
            return py::float_(m2 * (pandas_std(b->values) * sq));
        }
        py::object f64 = numpy_attr("float64");
        py::object m2 = (root * f64(mean)) / f64(volatility);
        py::object bench_vol = b ? f64(pandas_std(b->values)) : py::object(benchmark.attr("std")());
        return m2 * (bench_vol * root);
    }
    py::object volatility = returns.attr("std")();
    if (is_zero(volatility)) return nan_result();
    py::object root = sqrt_of(days);
    py::object m2 = (root * returns.attr("mean")()) / volatility;
    py::object bench_vol = benchmark.attr("std")();
    return m2 * (bench_vol * root);
}

}  // namespace

void add_ratios(py::module_& m) {
    constexpr auto kBounds = lt::Signature::CountStyle::Bounds;
    lt::def(m, "sharpe_ratio", {"returns", {"days", py::int_(252)}}, &sharpe_ratio,
          "sharpe_ratio(returns, days=252)\n--\n\n"
          "Annualised Sharpe ratio of a periodic return series: sqrt(days) * mean / sample\n"
          "standard deviation, missing values skipped, no risk-free rate. NaN when the\n"
          "standard deviation is exactly zero.",
          kBounds);
    lt::def(m, "information_ratio", {"returns", "benchmark_returns", {"days", py::int_(252)}},
          &information_ratio,
          "information_ratio(returns, benchmark_returns, days=252)\n--\n\n"
          "Annualised Sharpe ratio of returns - benchmark_returns (aligned on the index).\n"
          "NaN when the difference has a standard deviation of exactly zero.",
          kBounds);
    lt::def(m, "modigliani_ratio", {"returns", "benchmark_returns", {"days", py::int_(252)}},
          &modigliani_ratio,
          "modigliani_ratio(returns, benchmark_returns, days=252)\n--\n\n"
          "M2: annualised Sharpe ratio of returns times the benchmark's annualised volatility\n"
          "(its sample standard deviation times sqrt(days)). NaN when the returns' standard\n"
          "deviation is exactly zero.",
          kBounds);
}

}  // namespace lt_metrics
