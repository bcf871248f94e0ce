// Trailing-window drawdown of a run of portfolio values, computed in one pass per rolling
// extreme (monotonic queues) with pandas' rolling rules: a window of `window` rows, at least one
// present value, missing values skipped but still occupying their row. pandas' rolling windows
// read infinite values as missing too.
#include <cmath>
#include <cstdint>
#include <vector>

#include "lt/bind.hpp"
#include "metrics_internal.hpp"
#include "series.hpp"

namespace lt_metrics {

namespace {

// out[i] = the extreme of the finite values among rows i-window+1 .. i, or NaN if none.
// `Better(a, b)` says a beats b; ties keep the later row, which is the same value.
template <class Better>
void rolling_extreme(const double* in, double* out, std::ptrdiff_t n, std::int64_t window,
                     Better better) {
    // Monotonic queue of rows in one buffer: [head, tail) holds rows whose values strictly
    // decrease in rank, so the front is the window's extreme.
    std::vector<std::ptrdiff_t> q(static_cast<size_t>(n));
    size_t head = 0, tail = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double x = in[i];
        if (std::isfinite(x)) {
            while (tail > head && !better(in[q[tail - 1]], x)) --tail;
            q[tail++] = i;
        }
        while (tail > head && q[head] <= i - window) ++head;
        out[i] = tail > head ? in[q[head]] : std::nan("");
    }
}

bool is_real_numpy_dtype(py::handle dtype) {
    if (!py::isinstance<py::dtype>(dtype)) return false;
    const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
    return kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b';
}

py::object rolling_maximum_drawdown(py::object portfolio_value, py::int_ window) {

    py::module_ pd = py::module_::import("pandas");
    // A series keeps its index and values; a list or array gets a fresh 0-based index.
    py::object pv = pd.attr("Series")(portfolio_value, py::arg("name") = "pv");

    long long w = PyLong_AsLongLong(window.ptr());
    const bool window_fits = !(w == -1 && PyErr_Occurred());
    if (!window_fits) PyErr_Clear();
    // Real-valued columns with a usable window are done here; everything else (object or
    // date-time columns, a window pandas refuses) goes through pandas for its own result or error.
    if (window_fits && w >= 1 && is_real_numpy_dtype(pv.attr("dtype"))) {
        py::module_ np = py::module_::import("numpy");
        auto values = py::array_t<double, py::array::c_style | py::array::forcecast>(
            pv.attr("to_numpy")(py::arg("dtype") = np.attr("float64")));
        const std::ptrdiff_t n = values.shape(0);
        const double* in = values.data();
        std::vector<double> roll_max(static_cast<size_t>(n));
        rolling_extreme(in, roll_max.data(), n, w, [](double a, double b) { return a > b; });

        std::vector<double> daily_drawdown(static_cast<size_t>(n));
        for (std::ptrdiff_t i = 0; i < n; ++i) daily_drawdown[i] = in[i] / roll_max[i] - 1.0;

        py::array_t<double> result(n);
        rolling_extreme(daily_drawdown.data(), result.mutable_data(), n, w,
                        [](double a, double b) { return a < b; });
        return pd.attr("Series")(result, py::arg("index") = pv.attr("index"), py::arg("name") = "pv");
    }

    py::object df = pv.attr("to_frame")();
    py::object column = df["pv"];
    py::object roll_max = column.attr("rolling")(window, py::arg("min_periods") = 1).attr("max")();
    py::object daily_drawdown = column / roll_max - py::float_(1.0);
    return daily_drawdown.attr("rolling")(window, py::arg("min_periods") = 1).attr("min")();
}

}  // namespace

void add_drawdown(py::module_& m) {
    lt::def(m, "rolling_maximum_drawdown", {"portfolio_value", {"window", py::int_(252)}},
          &rolling_maximum_drawdown,
          "rolling_maximum_drawdown(portfolio_value, window=252)\n--\n\n"
          "Series \"pv\" on the input's index: at each row, the deepest drawdown of the last\n"
          "`window` rows, each measured against its own trailing-window peak (0 at a new high).",
          lt::Signature::CountStyle::Bounds);
}

}  // namespace lt_metrics
