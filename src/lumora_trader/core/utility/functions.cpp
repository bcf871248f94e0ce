// The module's free functions: date-time reading, value casting, bar-field names, the
// time-limited call, trading sessions and CSV rows.
#include <climits>

#include "lt/bind.hpp"
#include "lt/datetime.hpp"
#include "lt/host.hpp"
#include "parts.hpp"

namespace lt::utility {
namespace {

// Called once per row of a result file, so it is a plain vectorcall function: positional calls
// skip the general argument binding; keywords and wrong counts go to the bound function it holds.
PyObject* try_parsing_datetime_fast(PyObject* general, PyObject* const* args, Py_ssize_t nargsf,
                                    PyObject* kwnames) {
    // The positional count is taken from nargsf with PyVectorcall_NARGS, which also strips the
    // offset flag a vectorcall caller may set.
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    // Keyword calls, calls with no argument and calls with more than two go to the general bound
    // function, which binds the arguments and reports mistakes in its own words.
    if (kwnames || n < 1 || n > 2) return PyObject_Vectorcall(general, args, nargsf, kwnames);
    // translate_errors turns a C++ exception into a pending host error and returns nullptr.
    return translate_errors<PyObject*>(nullptr, [&] {
        // On this path the text must be exactly a str; a str subclass goes to raise_arg_type as
        // well.
        if (!PyUnicode_CheckExact(args[0])) raise_arg_type("text", "str", args[0]);
        // With one argument the default is None; release hands the new reference to the caller.
        return lt::try_parsing_datetime(args[0], n == 2 ? args[1] : Py_None).release().ptr();
    });
}

// PyCFunction_NewEx below makes the general function this method's self, so it arrives as the
// first parameter. The cast through void(*)() fits the fast signature into PyCFunction's slot.
PyMethodDef try_parsing_datetime_def = {
    "try_parsing_datetime",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&try_parsing_datetime_fast)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

// Example: cast_value(0, 0, 5) gives 5, cast_value(3, 0, 5) gives 3.
py::object cast_value(py::object value, py::object if_, py::object then) {
    return equals(value, if_) ? then : value;
}

// A step too large for long long is clamped to LLONG_MAX, or to LLONG_MIN if negative, so the
// range tests below still place it, and the overflow flag keeps it from passing the one-day check.
py::str get_kline_dfield_from_seconds(py::int_ step) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(step.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0) v = LLONG_MIN;
    if (overflow > 0) v = LLONG_MAX;
    // The digits come from the integer itself, so labels and messages show the step as given even
    // when it was clamped.
    const std::string digits = py::str(step);
    auto message = [&](const char* beginning) {
        return std::string(beginning) + digits + "*1,000 was given.";
    };
    // Every step below 60 seconds, zero and negatives included, is labelled in seconds: 30 gives
    // "K_30S".
    if (v < 60) return py::str("K_" + digits + "S");
    // Example: 300 gives 300/60 = 5, so "K_5M"; 90 fails the check.
    if (v < 3600) {
        check_assert(v % 60 == 0,
                     message("Given timestep should be multiple of 60 seconds, but "));
        return py::str("K_" + std::to_string(static_cast<long long>(static_cast<double>(v) / 60.0)) +
                       "M");
    }
    // Example: 7200 gives "K_2H".
    if (v < 86400) {
        check_assert(v % 3600 == 0,
                     message("Given timestep should be multiple of 3600 seconds, but "));
        return py::str(
            "K_" + std::to_string(static_cast<long long>(static_cast<double>(v) / 3600.0)) + "H");
    }
    // Only exactly 86400 passes, giving "K_1D"; 90000 and any clamped value fail.
    check_assert(v == 86400 && overflow == 0,
                 message("Given timestep can not exceed 3600*24 seconds, but "));
    return py::str("K_1D");
}

// func_timeout is imported at every call. Only its FunctionTimedOut becomes default_value; any
// other error from the function passes through.
py::object run_function(py::object function, py::object args, py::object kwargs,
                        py::object max_wait, py::object default_value) {
    py::module_ package = py::module_::import("func_timeout");
    py::object call = package.attr("func_timeout");
    py::object timed_out = package.attr("FunctionTimedOut");
    try {
        return call(max_wait, function, args, kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(timed_out)) throw;
        return default_value;
    }
}

// Each session is indexed by 0 and 1, and both items must have a time() method; cur is compared
// with the times they give.
bool is_trading_time(py::object cur, py::list sessions) {
    py::object time_type = py::module_::import("datetime").attr("time");
    py::object last_of_day = time_type(23, 59, 59, 999999);
    py::object midnight = time_type(0, 0, 0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sessions.ptr()); ++i) {
        py::object session = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(sessions.ptr(), i));
        py::object start = session[py::int_(0)].attr("time")();
        py::object end = session[py::int_(1)].attr("time")();
        bool holds;
        // A session whose start is not after its end is one inclusive range: for 09:30 to 16:00,
        // 16:00 still holds.
        if (!compare(start, end, Py_GT)) {
            holds = compare(start, cur, Py_LE) && compare(cur, end, Py_LE);
        } else {
            // Over midnight.
            holds = (compare(start, cur, Py_LE) && compare(cur, last_of_day, Py_LE)) ||
                    (compare(midnight, cur, Py_LE) && compare(cur, end, Py_LE));
        }
        // The first matching session ends the search; an empty list gives false.
        if (holds) return true;
    }
    return false;
}

// Rows count from 1: row 1 returns the first record. Row 0 or below (a negative overflow is set to
// 0) reads nothing and ends in the UnboundLocalError.
py::object read_row_from_csv(py::str filename, py::int_ row) {
    int overflow = 0;
    long long wanted = PyLong_AsLongLongAndOverflow(row.ptr(), &overflow);
    if (wanted == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) wanted = LLONG_MAX;
    if (overflow < 0) wanted = 0;

    py::object file = py::module_::import("builtins").attr("open")(filename, "r");
    py::object record;
    try {
        py::object reader = py::module_::import("csv").attr("reader")(file);
        for (long long count = 0; count < wanted; ++count) {
            PyObject* next = PyIter_Next(reader.ptr());
            // At the end of the file PyIter_Next returns null with no error set; StopIteration is
            // set so that a row past the end fails as StopIteration.
            if (!next && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
            record = steal(next);
        }
        if (!record) {
            raise(PyExc_UnboundLocalError,
                  "cannot access local variable 'record' where it is not associated with a value");
        }
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
            // The error that ended the read is the one to report.
        }
        throw;
    }
    file.attr("close")();
    return record;
}

}  // namespace

void define_try_parsing_datetime(py::module_& m) {
    py::tuple formats(lt::datetime_formats().size());
    size_t i = 0;
    for (const char* f : lt::datetime_formats()) formats[i++] = py::str(f);
    m.attr("dt_formats") = formats;
    py::tuple fallback(lt::datetime_fallback_formats().size());
    i = 0;
    for (const char* f : lt::datetime_fallback_formats()) fallback[i++] = py::str(f);
    m.attr("dt_fallback_formats") = fallback;
    // The general function binds arguments fully; it becomes the fast function's self, and the
    // module's name is recorded as the function's module.
    py::object general = function("try_parsing_datetime", {"text", {"default", py::none()}},
                                  [](py::str text, py::object default_value) {
                                      return lt::try_parsing_datetime(text, default_value);
                                  });
    m.attr("try_parsing_datetime") =
        steal(PyCFunction_NewEx(&try_parsing_datetime_def, general.ptr(), m.attr("__name__").ptr()));
}

void define_cast_value(py::module_& m) {
    def(m, "cast_value", {"value", {"if_", py::none()}, {"then", py::none()}}, &cast_value);
}

void define_get_kline_dfield_from_seconds(py::module_& m) {
    def(m, "get_kline_dfield_from_seconds", {"time_step"}, &get_kline_dfield_from_seconds,
        "The maximum interval is a day.");
}

void define_run_function(py::module_& m) {
    def(m, "run_function", {"function", "args", "kwargs", "max_wait", "default_value"},
        &run_function);
}

void define_is_trading_time(py::module_& m) {
    def(m, "is_trading_time", {"cur_time", "trading_sessions"}, &is_trading_time,
        "Check whether a security is within its trading time.");
}

void define_read_row_from_csv(py::module_& m) {
    def(m, "read_row_from_csv", {"filename", "row"}, &read_row_from_csv);
}

}  // namespace lt::utility
