// The module's free functions: date-time reading, value casting, bar-field names, the
// time-limited call, trading sessions and CSV rows.
#include <climits>

#include "lt/args.hpp"
#include "lt/datetime.hpp"
#include "lt/host.hpp"
#include "parts.hpp"

namespace lt::utility {
namespace {

bool truth(PyObject* value) {
    int t = PyObject_IsTrue(value);
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// Ordering by the host's rich comparison, the left operand's own method first.
bool compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    bool t = false;
    try {
        t = truth(r);
    } catch (...) {
        Py_DECREF(r);
        throw;
    }
    Py_DECREF(r);
    return t;
}

py::object try_parsing_datetime_bound(py::args args, py::kwargs kwargs) {
    static const auto* sig =
        new Signature("try_parsing_datetime", {"text", {"default", py::none()}});
    auto a = sig->bind(args, kwargs);
    py::str text = arg_str(a[0], "text");
    return lt::try_parsing_datetime(text, a[1]);
}

// Called once per row of a result file, so it is a plain vectorcall function: positional calls
// skip the general argument binding, which keywords and wrong counts go through.
PyObject* try_parsing_datetime_fast(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                    PyObject* kwnames) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    try {
        if (!kwnames && (n == 1 || n == 2)) {
            if (!PyUnicode_CheckExact(args[0])) raise_arg_type("text", "str", args[0]);
            return lt::try_parsing_datetime(args[0], n == 2 ? args[1] : Py_None).release().ptr();
        }
        py::tuple positional(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            positional[i] = py::reinterpret_borrow<py::object>(args[i]);
        py::dict keywords;
        const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t i = 0; i < nk; ++i)
            keywords[PyTuple_GET_ITEM(kwnames, i)] = py::reinterpret_borrow<py::object>(args[n + i]);
        return try_parsing_datetime_bound(positional, keywords).release().ptr();
    } catch (...) {
        lt::set_host_error_from_current_exception();
    }
    return nullptr;
}

PyMethodDef try_parsing_datetime_def = {
    "try_parsing_datetime", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&try_parsing_datetime_fast)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

py::object cast_value(py::args args, py::kwargs kwargs) {
    static const auto* sig =
        new Signature("cast_value", {"value", {"if_", py::none()}, {"then", py::none()}});
    auto a = sig->bind(args, kwargs);
    return compare(a[0], a[1], Py_EQ) ? a[2] : a[0];
}

py::object get_kline_dfield_from_seconds(py::args args, py::kwargs kwargs) {
    static const auto* sig = new Signature("get_kline_dfield_from_seconds", {"time_step"});
    auto a = sig->bind(args, kwargs);
    py::int_ step = arg_int(a[0], "time_step");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(step.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0) v = LLONG_MIN;
    if (overflow > 0) v = LLONG_MAX;
    const std::string digits = py::str(step);
    auto message = [&](const char* beginning) {
        return std::string(beginning) + digits + "*1,000 was given.";
    };
    if (v < 60) return py::str("K_" + digits + "S");
    if (v < 3600) {
        check_assert(v % 60 == 0,
                     message("Given timestep should be multiple of 60 seconds, but "));
        return py::str("K_" + std::to_string(static_cast<long long>(static_cast<double>(v) / 60.0)) +
                       "M");
    }
    if (v < 86400) {
        check_assert(v % 3600 == 0,
                     message("Given timestep should be multiple of 3600 seconds, but "));
        return py::str(
            "K_" + std::to_string(static_cast<long long>(static_cast<double>(v) / 3600.0)) + "H");
    }
    check_assert(v == 86400 && overflow == 0,
                 message("Given timestep can not exceed 3600*24 seconds, but "));
    return py::str("K_1D");
}

py::object run_function(py::args args, py::kwargs kwargs) {
    static const auto* sig = new Signature(
        "run_function", {"function", "args", "kwargs", "max_wait", "default_value"});
    auto a = sig->bind(args, kwargs);
    py::module_ package = py::module_::import("func_timeout");
    py::object call = package.attr("func_timeout");
    py::object timed_out = package.attr("FunctionTimedOut");
    try {
        return call(a[3], a[0], a[1], a[2]);
    } catch (py::error_already_set& e) {
        if (!e.matches(timed_out)) throw;
        return a[4];
    }
}

py::object is_trading_time(py::args args, py::kwargs kwargs) {
    static const auto* sig = new Signature("is_trading_time", {"cur_time", "trading_sessions"});
    auto a = sig->bind(args, kwargs);
    const py::object& cur = a[0];
    py::list sessions = arg_list(a[1], "trading_sessions");
    py::object time_type = py::module_::import("datetime").attr("time");
    py::object last_of_day = time_type(23, 59, 59, 999999);
    py::object midnight = time_type(0, 0, 0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sessions.ptr()); ++i) {
        py::object session = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(sessions.ptr(), i));
        py::object start = session[py::int_(0)].attr("time")();
        py::object end = session[py::int_(1)].attr("time")();
        bool holds;
        if (!compare(start, end, Py_GT)) {
            holds = compare(start, cur, Py_LE) && compare(cur, end, Py_LE);
        } else {
            // Over midnight.
            holds = (compare(start, cur, Py_LE) && compare(cur, last_of_day, Py_LE)) ||
                    (compare(midnight, cur, Py_LE) && compare(cur, end, Py_LE));
        }
        if (holds) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object read_row_from_csv(py::args args, py::kwargs kwargs) {
    static const auto* sig = new Signature("read_row_from_csv", {"filename", "row"});
    auto a = sig->bind(args, kwargs);
    py::str filename = arg_str(a[0], "filename");
    py::int_ row = arg_int(a[1], "row");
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
            if (!next) {
                if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
                throw py::error_already_set();
            }
            record = py::reinterpret_steal<py::object>(next);
        }
        if (!record) {
            PyErr_SetString(PyExc_UnboundLocalError,
                            "cannot access local variable 'record' where it is not associated "
                            "with a value");
            throw py::error_already_set();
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
    PyObject* fn = PyCFunction_NewEx(&try_parsing_datetime_def, nullptr, m.attr("__name__").ptr());
    if (!fn) throw py::error_already_set();
    m.attr("try_parsing_datetime") = py::reinterpret_steal<py::object>(fn);
}

void define_cast_value(py::module_& m) { m.def("cast_value", &cast_value); }

void define_get_kline_dfield_from_seconds(py::module_& m) {
    m.def("get_kline_dfield_from_seconds", &get_kline_dfield_from_seconds,
          "The maximum interval is a day.");
}

void define_run_function(py::module_& m) { m.def("run_function", &run_function); }

void define_is_trading_time(py::module_& m) {
    m.def("is_trading_time", &is_trading_time,
          "Check whether a security is within its trading time.");
}

void define_read_row_from_csv(py::module_& m) { m.def("read_row_from_csv", &read_row_from_csv); }

}  // namespace lt::utility
