// Native reductions over float64 buffers that reproduce pandas' own results bit for bit, so a
// ratio computed here equals the one pandas would give (the zero-volatility test is an exact
// comparison, so "close" is not good enough).
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>

namespace lt_metrics {
namespace py = pybind11;

// A read-only strided view of float64 values.
struct Values {
    const char* data = nullptr;
    std::ptrdiff_t size = 0;
    std::ptrdiff_t stride = sizeof(double);
    double operator[](std::ptrdiff_t i) const {
        return *reinterpret_cast<const double*>(data + i * stride);
    }
};

// Owns the array behind a view, so the view stays valid while the holder lives.
struct SeriesValues {
    py::array array;
    Values values;
};

// The values of `obj` when it is exactly a pandas Series of native float64 (NumPy-backed), the
// case whose pandas reductions are reproduced here; nullopt for anything else, which callers
// hand to the host unchanged.
std::optional<SeriesValues> float64_series(py::handle obj);

// Sum as NumPy adds a float64 array: pairwise in blocks of 8 lanes, 8192-element chunks
// accumulated in order. NaN entries count as 0 when `skip_nan` (pandas fills them with 0).
double numpy_sum(const Values& v, bool skip_nan);

// Series.mean() and Series.std() (divisor n - 1) with missing values skipped.
double pandas_mean(const Values& v);
double pandas_std(const Values& v);

// pandas.Series and numpy's float64 scalar type, looked up once per process.
py::handle series_type();

}  // namespace lt_metrics
