/*
 * Converts row times, numbers and cells between native buffers and host objects. micros_of_host
 * and host_datetime_of go through CivilTime. decode_with_host tries the native tree before the
 * host's literal parser. close_dates reads well-formed stamps directly and gives any other text to
 * strptime. passes_through sorts errors. ensure_datetime_api runs before any PyDate or PyDateTime
 * macro is used.
 */
#include "statistics_host.hpp"

#include <string>
#include <string_view>

#include "lt/datetime.hpp"
#include "lt/datetime_api.hpp"
#include "lt/host.hpp"
#include "lt/kernel/civil_date.hpp"
#include "statistics_calendar.hpp"

namespace lt_performance {

std::int64_t micros_of_host(py::handle value) {
    lt::ensure_datetime_api();
    PyObject* o = value.ptr();
    // PyDate_Check also accepts date-times; a plain date keeps CivilTime's zero time, so it counts
    // as midnight. Any tzinfo is not read.
    if (!PyDate_Check(o)) {
        throw py::type_error("a row time must be a date-time, got " +
                             std::string(Py_TYPE(o)->tp_name));
    }
    CivilTime t;
    t.year = PyDateTime_GET_YEAR(o);
    t.month = PyDateTime_GET_MONTH(o);
    t.day = PyDateTime_GET_DAY(o);
    if (PyDateTime_Check(o)) {
        t.hour = PyDateTime_DATE_GET_HOUR(o);
        t.minute = PyDateTime_DATE_GET_MINUTE(o);
        t.second = PyDateTime_DATE_GET_SECOND(o);
        t.microsecond = PyDateTime_DATE_GET_MICROSECOND(o);
    }
    return micros_of(t);
}

py::object host_datetime_of(std::int64_t micros) {
    const CivilTime t = civil_of(micros);
    lt::DateTimeFields f;
    f.year = t.year;
    f.month = t.month;
    f.day = t.day;
    f.hour = t.hour;
    f.minute = t.minute;
    f.second = t.second;
    f.microsecond = t.microsecond;
    return lt::make_datetime(f);
}

double number_of_host(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is a valid result, so it counts as a failure only when an error is also set.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

py::object decode_with_host(literal::Tree& tree, const ResultColumns::Cell& c) {
    // When the tree cannot read the text, the host object is preferred (a pandas-read value or a
    // missing cell's NaN); otherwise a new host text is made, and host_literal_eval raises the
    // host's error for a non-literal.
    if (c.is_text && tree.parse(c.text)) return tree.to_host(tree.root());
    py::object text = c.object ? c.object : py::str(c.text.data(), c.text.size());
    return literal::host_literal_eval(text);
}

namespace {

// "YYYY-MM-DD HH:MM:SS" with every field in range: the date strptime reads from it.
bool stamp_date(std::string_view t, int& y, int& m, int& d) {
    // Exactly 19 characters with fixed separators; fractional seconds or any other shape go to
    // strptime.
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' ||
        t[16] != ':')
        return false;
    auto field = [&](std::size_t at, std::size_t n, int& out) {
        out = 0;
        for (std::size_t k = at; k < at + n; ++k) {
            if (t[k] < '0' || t[k] > '9') return false;
            out = out * 10 + (t[k] - '0');
        }
        return true;
    };
    int hh = 0, mm = 0, ss = 0;
    // A date outside the host's range, such as day 29 of a non-leap February, fails here and goes
    // to strptime, which raises its own error.
    return field(0, 4, y) && field(5, 2, m) && field(8, 2, d) && field(11, 2, hh) &&
           field(14, 2, mm) && field(17, 2, ss) && y >= 1 && lt::civil::is_valid(y, m, d) &&
           hh <= 23 && mm <= 59 && ss <= 59;
}

}  // namespace

py::list close_dates(py::handle table) {
    lt::ensure_datetime_api();
    py::object strptime;
    py::str format("%Y-%m-%d %H:%M:%S");
    py::list dates;
    for (py::handle text : table[py::str("close_datetime")]) {
        int y = 0, m = 0, d = 0;
        Py_ssize_t len = 0;
        // Non-text cells, such as a float NaN, get no UTF-8 form and are given to strptime, which
        // raises the host's error for them.
        const char* s = PyUnicode_CheckExact(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &len)
                                                          : nullptr;
        if (!s) PyErr_Clear();
        if (s && stamp_date(std::string_view(s, static_cast<std::size_t>(len)), y, m, d)) {
            dates.append(lt::steal(PyDate_FromDate(y, m, d)));
            continue;
        }
        // strptime is looked up only once a text actually needs it.
        if (!strptime) strptime = py::module_::import("datetime").attr("datetime").attr("strptime");
        dates.append(strptime(text, format).attr("date")());
    }
    return dates;
}

bool passes_through(const py::error_already_set& e) {
    // True for BaseException subclasses outside Exception, such as interrupts and exits, and for
    // MemoryError.
    return !e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError);
}

}  // namespace lt_performance
