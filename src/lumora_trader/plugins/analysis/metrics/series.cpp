#include "series.hpp"

#include <cmath>

#include "lt/host.hpp"

namespace lt_metrics {

namespace {

// NumPy's pairwise summation of one chunk (its inner add-reduce loop): plain accumulation below
// 8 values, 8 interleaved accumulators up to 128, halves split on a multiple of 8 above that.
template <class Read>
double pairwise(const Values& v, std::ptrdiff_t lo, std::ptrdiff_t n, const Read& read) {
    if (n < 8) {
        double res = 0.;
        for (std::ptrdiff_t i = 0; i < n; ++i) res += read(v[lo + i]);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = read(v[lo + j]);
        std::ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += read(v[lo + i + j]);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += read(v[lo + i]);
        return res;
    }
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(v, lo, n2, read) + pairwise(v, lo + n2, n - n2, read);
}

// The add-reduce hands the inner loop at most one buffer (8192 values) at a time.
template <class Read>
double chunked_sum(const Values& v, const Read& read) {
    constexpr std::ptrdiff_t kChunk = 8192;
    double res = 0.;
    for (std::ptrdiff_t lo = 0; lo < v.size; lo += kChunk)
        res += pairwise(v, lo, std::min(kChunk, v.size - lo), read);
    return res;
}

std::ptrdiff_t count_present(const Values& v) {
    std::ptrdiff_t count = 0;
    for (std::ptrdiff_t i = 0; i < v.size; ++i) count += std::isnan(v[i]) ? 0 : 1;
    return count;
}

}  // namespace

// Held for the life of the process, like the module that uses it.
py::handle series_type() {
    return lt::once([] { return py::module_::import("pandas").attr("Series"); });
}

// Whether pandas reduces float64 values with NumPy's summation right now. With the optional
// accelerator enabled (an installed package plus pandas' "compute.use_bottleneck" option) its
// standard deviation sums naively, so the values are left to pandas; so they are when the switch
// cannot be read.
bool numpy_reductions() {
    const py::object& nanops = lt::once([] { return py::module_::import("pandas.core.nanops"); });
    PyObject* flag = PyObject_GetAttrString(nanops.ptr(), "_USE_BOTTLENECK");
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    const int on = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (on < 0) {
        PyErr_Clear();
        return false;
    }
    return on == 0;
}

std::optional<SeriesValues> float64_series(py::handle obj) {
    // Subclasses may redefine std() and mean(); extension dtypes (nullable floats, Arrow) reduce
    // by other rules. Both go to the host.
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(series_type().ptr())) return std::nullopt;
    if (!numpy_reductions()) return std::nullopt;
    if (!py::isinstance<py::dtype>(obj.attr("dtype"))) return std::nullopt;
    py::object raw = obj.attr("to_numpy")();
    if (!py::array_t<double>::check_(raw)) return std::nullopt;
    auto array = py::reinterpret_borrow<py::array>(raw);
    // NumPy sums a reversed view in memory order but pandas copies it when values are missing;
    // such views are left to pandas rather than guessing which order applies.
    if (array.ndim() != 1 || array.strides(0) < 0) return std::nullopt;
    Values v;
    v.data = static_cast<const char*>(array.data());
    v.size = array.shape(0);
    v.stride = array.strides(0);
    return SeriesValues{std::move(array), v};
}

double numpy_sum(const Values& v, bool skip_nan) {
    if (skip_nan) return chunked_sum(v, [](double x) { return std::isnan(x) ? 0.0 : x; });
    return chunked_sum(v, [](double x) { return x; });
}

double pandas_mean(const Values& v) {
    const std::ptrdiff_t count = count_present(v);
    if (count == 0) return std::nan("");
    return numpy_sum(v, true) / static_cast<double>(count);
}

double pandas_std(const Values& v) {
    // Two passes, as pandas does: the mean, then the squared deviations from it. With fewer than
    // two values the divisor is NaN and so is the result.
    const std::ptrdiff_t count = count_present(v);
    if (count <= 1) return std::nan("");
    const double n = static_cast<double>(count);
    const double avg = numpy_sum(v, true) / n;
    const double squares = chunked_sum(v, [avg](double x) {
        if (std::isnan(x)) return 0.0;
        const double d = avg - x;
        return d * d;
    });
    return std::sqrt(squares / (n - 1.0));
}

}  // namespace lt_metrics
