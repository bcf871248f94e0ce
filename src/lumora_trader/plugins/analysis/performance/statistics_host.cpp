#include "statistics_host.hpp"

#include <string>

#include "lt/datetime.hpp"
#include "lt/datetime_api.hpp"
#include "statistics_calendar.hpp"

namespace lt_performance {

std::int64_t micros_of_host(py::handle value) {
    lt::ensure_datetime_api();
    PyObject* o = value.ptr();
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
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

py::object decode_with_host(literal::Tree& tree, const ResultColumns::Cell& c) {
    if (c.is_text && tree.parse(c.text)) return tree.to_host(tree.root());
    py::object text = c.object ? c.object : py::str(c.text.data(), c.text.size());
    return literal::host_literal_eval(text);
}

bool passes_through(const py::error_already_set& e) {
    return !e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError);
}

}  // namespace lt_performance
