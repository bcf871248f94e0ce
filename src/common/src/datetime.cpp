#include "lt/datetime.hpp"

#include <datetime.h>

namespace lt {

py::object make_datetime(const DateTimeFields& f) {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
    PyObject* dt = PyDateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second,
                                              f.microsecond);
    if (!dt) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(dt);
}

// Placeholder until the native reader lands: always defer to the host.
std::optional<DateTimeFields> parse_datetime_fast(std::string_view) { return std::nullopt; }

py::object try_parsing_datetime(py::handle, py::handle) {
    throw py::value_error("try_parsing_datetime is not built yet");
}

}  // namespace lt
