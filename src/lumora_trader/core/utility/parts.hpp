// The pieces of lumora_trader.core.utility, each defined on the module in load order.
#pragma once
#include <pybind11/pybind11.h>

namespace lt::utility {
namespace py = pybind11;

void define_blocking_dict(py::module_& m);
void define_default_queue(py::module_& m);
void define_call_wrappers(py::module_& m);  // timeit, safe_call
void define_try_parsing_datetime(py::module_& m);
void define_cast_value(py::module_& m);
void define_get_kline_dfield_from_seconds(py::module_& m);
void define_run_function(py::module_& m);
void define_is_trading_time(py::module_& m);
void define_read_row_from_csv(py::module_& m);

// Takes the pending host error as one exception object with its traceback attached and clears
// the error indicator.
py::object take_raised_exception();

// Raises a fresh instance of `exc_type`, made without arguments, whose context is `caught` (the
// error being handled), the way `raise Error` inside an `except` block chains them.
[[noreturn]] void raise_fresh_from(py::handle exc_type, py::error_already_set& caught);

}  // namespace lt::utility
